/*
 * Tests Verify, which accepts a served envelope only if it fits within kMaxManifestBytes, is JSON
 * with a base64 payload and signature, is signed by the given key over the decoded payload bytes,
 * and names a URL, digest and size inside the metadata rules. A release that is not newer than the
 * running 0.8.8 still comes back with its manifest, but carries ErrNoNewerRelease. Each case signs
 * with a ReleaseKey and goes through the local verify wrapper, and most tests are tables of one
 * change each, paired with the exact error text or validity expected.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "release_key.h"
#include "updater/errors.h"

namespace velmor::updater {
namespace {

using testing::kHost;
using testing::manifestFor;
using testing::ReleaseKey;

// Any 2048 bytes will do, because only their digest and size enter the manifest.
const std::string kInstaller(2048, 'x');
constexpr std::string_view kOwn = "0.8.8";

// Pins the running version at kOwn and the update host at kHost, so that each case varies only the
// document and the key.
Verified verify(const std::string& document, core::ByteView key) {
  return Verify(core::as_bytes(document), key, kOwn, kHost);
}

TEST(Verify, AcceptsANewerSignedRelease) {
  ReleaseKey key;
  // 0.8.10 is newer than 0.8.8 only when the parts are compared as numbers; as text, "0.8.10"
  // sorts before "0.8.8".
  Manifest m = manifestFor("0.8.10", kInstaller);
  auto v = verify(key.envelope(m), key.publicKey());
  ASSERT_FALSE(v.error) << v.error.text();
  EXPECT_EQ(v.manifest.Version, "0.8.10");
  EXPECT_EQ(v.manifest.URL, m.URL);
  EXPECT_EQ(v.manifest.Size, 2048);
}

TEST(Verify, NoNewerReleaseStillGivesTheManifest) {
  ReleaseKey key;
  for (const char* version : {"0.8.8", "0.8.7", "0.9", "1.0.0.0", "1.0.0-beta"}) {
    auto v = verify(key.envelope(manifestFor(version, kInstaller)), key.publicKey());
    EXPECT_TRUE(v.error.is(ErrNoNewerRelease())) << version << ": " << v.error.text();
    EXPECT_EQ(v.error.text(), "no newer release");
    EXPECT_EQ(v.manifest.Version, version);
    EXPECT_EQ(v.manifest.Size, 2048);
  }
}

TEST(Verify, DocumentFaults) {
  // A different seed byte gives a different key pair, so a signature made by key does not verify
  // under foreign's public key.
  ReleaseKey key, foreign(0x17);
  const std::string payload = core::json::Encode(manifestFor("1.0.0", kInstaller));
  const std::string payload64 = core::base64_encode(core::as_bytes(payload));
  const std::string goodSignature =
      core::base64_encode(*core::ed25519_sign(key.privateKey(), core::as_bytes(payload)));
  // This signs the base64 text rather than the decoded payload bytes, and it must be refused.
  const std::string overBase64Text =
      core::base64_encode(*core::ed25519_sign(key.privateKey(), core::as_bytes(payload64)));
  auto doc = [](const std::string& p, const std::string& s) {
    return R"({"Payload":")" + p + R"(","Signature":")" + s + R"("})";
  };
  // Spaces inserted just before the closing brace make the envelope kMaxManifestBytes + 1 bytes
  // long while it stays valid JSON, so only its length can be the reason it is refused.
  std::string padded = key.envelope(payload);
  padded.insert(padded.size() - 1, std::string(kMaxManifestBytes + 1 - padded.size(), ' '));

  struct Case {
    const char* name;
    std::string document;
    core::ByteView key;
    // The exact text is expected: a payload that is not base64 passes the decoder's own message
    // through, while a signature that is not base64, or a 31-byte key, becomes "invalid update
    // signature".
    std::string error;
  } cases[] = {
      {"longer than 16384 bytes", padded, key.publicKey(), "invalid update manifest"},
      {"not JSON", "<html>", key.publicKey(), "invalid update manifest"},
      {"wrong field type", R"({"Payload":1,"Signature":""})", key.publicKey(),
       "invalid update manifest"},
      {"payload not base64", doc("%%%", goodSignature), key.publicKey(),
       "illegal base64 data at input byte 0"},
      {"signature not base64", doc(payload64, "***"), key.publicKey(), "invalid update signature"},
      {"key of 31 bytes", doc(payload64, goodSignature), key.publicKey().first(31),
       "invalid update signature"},
      {"foreign key", doc(payload64, goodSignature), foreign.publicKey(),
       "invalid update signature"},
      {"signature over the base64 text", doc(payload64, overBase64Text), key.publicKey(),
       "invalid update signature"},
      {"signed payload not a manifest", key.envelope(std::string("[1,2]")), key.publicKey(),
       "invalid update manifest"},
      {"size as text", key.envelope(std::string(R"({"Version":"1.0.0","Size":"2048"})")),
       key.publicKey(), "invalid update manifest"},
  };
  for (const auto& c : cases) {
    auto v = verify(c.document, c.key);
    EXPECT_EQ(v.error.text(), c.error) << c.name;
    // On every fault the manifest comes back empty, unlike ErrNoNewerRelease, which still carries
    // it.
    EXPECT_TRUE(v.manifest.URL.empty()) << c.name;
  }
  // With the same payload and signature left unchanged, the document verifies, so each case above
  // fails for its own change alone.
  EXPECT_FALSE(verify(doc(payload64, goodSignature), key.publicKey()).error);
  std::string exactLimit = padded;
  // Removing the last inserted space, which sits just before the closing brace, brings the length
  // to exactly kMaxManifestBytes, and that must pass, so the limit includes its own value.
  exactLimit.erase(exactLimit.size() - 2, 1);
  ASSERT_EQ(exactLimit.size(), kMaxManifestBytes);
  EXPECT_FALSE(verify(exactLimit, key.publicKey()).error);
}

TEST(Verify, MetadataRules) {
  ReleaseKey key;
  const std::string base = "https://" + std::string(kHost);
  // The cases pin the rules: https only, in any case of the scheme; no port, not even an empty
  // one; no user part; exactly kHost in lower case and unescaped; a path below /ver/velmor/ with
  // no "..", no bad escape and no blank; a 64-digit hex digest; a size from 1024 to 134217728.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    bool valid;
  } cases[] = {
      {"explicit port", [&](Manifest& m) { m.URL = base + ":443/ver/velmor/a.run"; }, false},
      {"empty port", [&](Manifest& m) { m.URL = base + ":/ver/velmor/a.run"; }, false},
      {"http", [](Manifest& m) { m.URL = "http://updates.velmor.test/ver/velmor/a.run"; }, false},
      {"user information",
       [](Manifest& m) { m.URL = "https://u@updates.velmor.test/ver/velmor/a"; }, false},
      {"empty user information",
       [](Manifest& m) { m.URL = "https://@updates.velmor.test/ver/velmor/a"; }, false},
      {"another host", [](Manifest& m) { m.URL = "https://other.velmor.test/ver/velmor/a"; },
       false},
      {"host in another case",
       [](Manifest& m) { m.URL = "https://Updates.velmor.test/ver/velmor/a"; }, false},
      {"encoded host", [](Manifest& m) { m.URL = "https://updates%2evelmor.test/ver/velmor/a"; },
       false},
      {"outside the prefix", [&](Manifest& m) { m.URL = base + "/ver/other/a.run"; }, false},
      {"prefix without slash", [&](Manifest& m) { m.URL = base + "/ver/velmor"; }, false},
      {"dot dot", [&](Manifest& m) { m.URL = base + "/ver/velmor/../a.run"; }, false},
      {"dot dot in a name", [&](Manifest& m) { m.URL = base + "/ver/velmor/a..run"; }, false},
      {"encoded dot dot", [&](Manifest& m) { m.URL = base + "/ver/velmor/%2e%2e/a.run"; }, false},
      {"broken escape", [&](Manifest& m) { m.URL = base + "/ver/velmor/%zz"; }, false},
      {"blank", [&](Manifest& m) { m.URL = base + "/ver/velmor/a b"; }, false},
      {"relative", [](Manifest& m) { m.URL = "/ver/velmor/a.run"; }, false},
      {"no slashes", [](Manifest& m) { m.URL = "https:updates.velmor.test/ver/velmor/a"; }, false},
      {"query and fragment", [&](Manifest& m) { m.URL = base + "/ver/velmor/a.run?x=1#y"; }, true},
      {"scheme in capitals",
       [](Manifest& m) { m.URL = "HTTPS://updates.velmor.test/ver/velmor/a"; }, true},
      {"62 digits", [](Manifest& m) { m.SHA256.resize(62); }, false},
      {"not hex", [](Manifest& m) { m.SHA256[0] = 'g'; }, false},
      {"upper-case digest",
       [](Manifest& m) {
         // A digest in upper-case hex is accepted, although a host written in another case is
         // refused.
         for (auto& ch : m.SHA256) ch = static_cast<char>(std::toupper(ch));
       },
       true},
      {"size 1023", [](Manifest& m) { m.Size = 1023; }, false},
      {"size 1024", [](Manifest& m) { m.Size = 1024; }, true},
      {"size 134217728", [](Manifest& m) { m.Size = 134217728; }, true},
      {"size 134217729", [](Manifest& m) { m.Size = 134217729; }, false},
      {"negative size", [](Manifest& m) { m.Size = -1; }, false},
  };
  // Each case starts from a manifest that passes every rule and changes one field, and every
  // refusal must carry the same text and ErrInvalidMetadata.
  for (const auto& c : cases) {
    Manifest m = manifestFor("1.0.0", kInstaller);
    c.change(m);
    auto v = verify(key.envelope(m), key.publicKey());
    if (c.valid) {
      EXPECT_FALSE(v.error) << c.name << ": " << v.error.text();
    } else {
      EXPECT_EQ(v.error.text(), "invalid update metadata") << c.name;
      EXPECT_TRUE(v.error.is(ErrInvalidMetadata())) << c.name;
    }
  }
}

// Version 0.0.1 is older than 0.8.8, and size 1 breaks the metadata rules; getting
// ErrInvalidMetadata instead of ErrNoNewerRelease shows that the metadata is checked first.
TEST(Verify, MetadataIsCheckedBeforeTheVersion) {
  ReleaseKey key;
  Manifest m = manifestFor("0.0.1", kInstaller);
  m.Size = 1;
  EXPECT_TRUE(verify(key.envelope(m), key.publicKey()).error.is(ErrInvalidMetadata()));
}

// Only the host varies; the scheme and the path /ver/velmor/latest.json are fixed.
TEST(ManifestLocation, IsFixedUnderTheHost) {
  EXPECT_EQ(manifestLocation("updates.example"), "https://updates.example/ver/velmor/latest.json");
}

}  // namespace
}  // namespace velmor::updater
