// Update manifests from outside: the first byte picks what the rest is.
//   0: a served document, checked against a fixed release key;
//   1: a payload, signed here with that key so that decoding and every metadata rule run;
//   2: an address for the update rules.
// Accepted input must keep its promises: a verified manifest passes the metadata rules again and
// is newer than the own version; an address on the update host parses again the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "updater/errors.h"
#include "updater/manifest.h"
#include "updater/update_url.h"
#include "updater/version.h"

namespace {

using namespace velmor;

constexpr std::string_view kHost = "updates.example.org";
constexpr std::string_view kOwn = "0.8.8";

const core::Bytes& fuzzKey() {
  static const core::Bytes key = *core::ed25519_key_from_seed(core::Bytes(32, 0x3c));
  return key;
}

core::ByteView fuzzPublicKey() { return core::ByteView(fuzzKey()).subspan(core::kEd25519SeedSize); }

void checkVerified(const updater::Verified& v) {
  if (v.error && !v.error.is(updater::ErrNoNewerRelease())) return;
  if (updater::checkMetadata(v.manifest, kHost)) std::abort();
  if (!v.error && !updater::newer(v.manifest.Version, kOwn)) std::abort();
}

void fuzzDocument(std::string_view text) {
  checkVerified(updater::Verify(core::as_bytes(text), fuzzPublicKey(), kOwn, kHost));
}

void fuzzSignedPayload(std::string_view text) {
  auto signature = core::ed25519_sign(fuzzKey(), core::as_bytes(text));
  if (!signature) std::abort();
  const std::string document = core::json::Encode(updater::Envelope{
      core::base64_encode(core::as_bytes(text)), core::base64_encode(*signature)});
  checkVerified(updater::Verify(core::as_bytes(document), fuzzPublicKey(), kOwn, kHost));
}

void fuzzAddress(std::string_view text) {
  auto url = updater::parseURL(text);
  if (!url || !updater::onHost(*url, kHost)) return;
  if (!updater::plainHost(url->host)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzzDocument(rest);
      break;
    case 1:
      fuzzSignedPayload(rest);
      break;
    default:
      fuzzAddress(rest);
      break;
  }
  return 0;
}
