// Directories from outside: the first byte picks what the rest is.
//   0: an envelope as a peer relays it (JSON), checked against a fixed trust root;
//   1: a payload, signed here with the fixed key so that decoding and every content rule run;
//   2: a server address for canonicalisation.
// Accepted input must keep its promises: a verified directory passes again at its own cursor, its
// addresses canonicalise, and a canonical address is its own canonical form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "serverlist/address.h"
#include "serverlist/verify.h"

namespace {

using namespace velmor;

constexpr std::int64_t kNow = 1'800'000'000;

const core::Bytes& fuzzKey() {
  static const core::Bytes key = *core::ed25519_key_from_seed(core::Bytes(32, 0x5a));
  return key;
}

core::ByteView fuzzRoot() { return core::ByteView(fuzzKey()).subspan(core::kEd25519SeedSize); }

void checkVerified(const serverlist::Envelope& envelope, const serverlist::Verified& v) {
  if (v.cursor.Version != v.directory.Version) std::abort();
  if (!serverlist::verifyAt(envelope, fuzzRoot(), v.cursor, kNow)) std::abort();
  for (const auto& server : v.directory.Servers) {
    if (!serverlist::canonicalAddress(server.Address)) std::abort();
  }
}

void fuzzRelayedEnvelope(std::string_view text) {
  serverlist::Envelope envelope;
  if (core::json::Decode(text, envelope)) return;
  auto v = serverlist::verifyAt(envelope, fuzzRoot(), serverlist::Cursor{}, kNow);
  if (v) checkVerified(envelope, *v);
}

void fuzzSignedPayload(std::string_view text) {
  serverlist::Envelope envelope;
  envelope.Payload = core::to_bytes(text);
  auto signature = core::ed25519_sign(fuzzKey(), serverlist::SignedMessage(envelope.Payload));
  if (!signature) std::abort();
  envelope.Signature = *signature;
  auto v = serverlist::verifyAt(envelope, fuzzRoot(), serverlist::Cursor{}, kNow);
  if (v) checkVerified(envelope, *v);
}

void fuzzAddress(std::string_view text) {
  auto canonical = serverlist::canonicalAddress(text);
  if (!canonical) return;
  auto again = serverlist::canonicalAddress(*canonical);
  if (!again || *again != *canonical) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzzRelayedEnvelope(rest);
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
