// Verify: sizes, the exact signed message, decoding, the new cursor and the rollback rule.
#include "serverlist/verify.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "issuer.h"

namespace velmor::serverlist {
namespace {

using testing::at;
using testing::directory;
using testing::Issuer;
using testing::kNow;

const std::string kSize = "invalid signed directory size";
const std::string kUntrusted = "untrusted server directory";
const std::string kRollback = "server directory rollback or conflicting revision";

// Runs Verify at the fixed test time and reduces the result to its error text, or an empty string
// on success, so each case needs one EXPECT_EQ. The default previous cursor is the zero cursor,
// which accepts any version.
std::string verifyText(const Envelope& e, core::ByteView trust, const Cursor& previous = {}) {
  auto got = Verify(e, trust, previous, at(kNow));
  return got ? "" : got.error().text();
}

// The message is the 26 label bytes, one zero byte and the 2 payload bytes, 29 in all. The zero
// byte is appended as a char, because inside a string literal it would end the string.
TEST(SignedMessage, IsTheLabelAZeroByteAndThePayload) {
  core::Bytes message = SignedMessage(core::as_bytes("{}"));
  std::string want("Velmor server directory v1", 26);
  want += '\0';
  want += "{}";
  ASSERT_EQ(message.size(), 29u);
  EXPECT_EQ(core::as_text(message), want);
}

// Byte fields encode as base64 ("e30=" is 0x7b 0x7d, "AQID" is 1, 2, 3), and empty ones encode as
// null. Decoding matches key names without regard to case and skips unknown keys such as "Other".
TEST(Envelope, JsonKeysAndByteStrings) {
  Envelope e{{0x7b, 0x7d}, {0x01, 0x02, 0x03}};
  EXPECT_EQ(core::json::Encode(e), R"({"Payload":"e30=","Signature":"AQID"})");
  EXPECT_EQ(core::json::Encode(Envelope{}), R"({"Payload":null,"Signature":null})");
  Envelope back;
  ASSERT_FALSE(core::json::Decode(R"({"payload":"e30=","SIGNATURE":"AQID","Other":1})", back));
  EXPECT_EQ(back, e);
}

// The cursor records the directory's version and the SHA-256 of the envelope's payload bytes
// exactly as signed.
TEST(Verify, AcceptsASignatureOverTheExactMessage) {
  Issuer issuer;
  Directory d = directory(7);
  Envelope e = issuer.seal(d);
  auto got = Verify(e, issuer.root(), Cursor{}, at(kNow));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->directory, d);
  EXPECT_EQ(got->cursor.Version, 7u);
  core::Bytes digest = core::sha256(e.Payload);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), got->cursor.Digest.begin()));
}

// A directory signed by an independent Ed25519 implementation over the label, the zero byte and
// the payload, as an issuer outside this code base signs it.
TEST(Verify, AcceptsAnIndependentlySignedDirectory) {
  // The payload must stay byte for byte as written here, since the fixed signature covers those
  // exact bytes.
  auto root = core::hex_decode("0d7550754e0800a5d237eef5826035766b9b3e5a15868a940ab289958788e3b0");
  auto signature = core::hex_decode(
      "acdb428bda006dfc3d31646b1eed22a63c2a258edba9006585bcb61347ea7df8"
      "412968837f7cb3c628461d7b1dc9d645ec4d2d1f1c53872e8e2e44ab15ef4008");
  std::string fingerprint;
  for (int i = 0; i < 32; ++i) fingerprint += "ab";
  std::string payload =
      R"({"Version":9,"IssuedAt":1799990000,"ExpiresAt":1800050000,"Servers":[{"ID":"eu-1",)"
      R"("Address":"eu1.example.net:443","Fingerprint":")" +
      fingerprint + R"(","Protocols":["tcp"]}]})";
  ASSERT_TRUE(root && signature);
  Envelope e{core::to_bytes(payload), *signature};
  auto got = Verify(e, *root, Cursor{}, at(kNow));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->directory.Version, 9u);
  EXPECT_EQ(got->directory.Servers[0].Fingerprint,
            "abababababababababababababababababababababababababababababababab");
}

// Each signature covers something other than the label, one zero byte and the payload, or is made
// under another key, or is 64 zero bytes. Every one must give kUntrusted against issuer's root.
TEST(Verify, RefusesSignaturesOverAnyOtherMessage) {
  Issuer issuer, stranger;
  core::Bytes payload = core::to_bytes(core::json::Encode(directory()));
  std::string label = "Velmor server directory v1";
  // Builds prefix followed by the payload, so each case differs from SignedMessage only before the
  // payload.
  auto with = [&](std::string prefix) {
    core::Bytes m = core::to_bytes(prefix);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  };
  struct {
    const char* name;
    core::Bytes signature;
  } cases[] = {
      {"payload alone", issuer.signRaw(payload)},
      {"label without the zero byte", issuer.signRaw(with(label))},
      {"label with two zero bytes", issuer.signRaw(with(label + std::string(2, '\0')))},
      {"version 2 label",
       issuer.signRaw(with("Velmor server directory v2" + std::string(1, '\0')))},
      {"another issuer's key", stranger.signRaw(SignedMessage(payload))},
      {"all zero", core::Bytes(64, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyText(Envelope{payload, c.signature}, issuer.root()), kUntrusted) << c.name;
  }
  // And the correct one, for contrast.
  EXPECT_EQ(verifyText(Envelope{payload, issuer.signRaw(SignedMessage(payload))}, issuer.root()),
            "");
}

// Flipping one bit in the last payload byte, in signature byte 10, or in the first trust root byte
// each breaks verification. root is a copy, so the first two checks still use the unchanged
// issuer.root().
TEST(Verify, RefusesAnyChangeAfterSigning) {
  Issuer issuer;
  Envelope good = issuer.seal(directory());
  Envelope payload_changed = good;
  payload_changed.Payload.back() ^= 0x01;
  Envelope signature_changed = good;
  signature_changed.Signature[10] ^= 0x80;
  core::Bytes root = issuer.root();
  root[0] ^= 0x01;
  EXPECT_EQ(verifyText(payload_changed, issuer.root()), kUntrusted);
  EXPECT_EQ(verifyText(signature_changed, issuer.root()), kUntrusted);
  EXPECT_EQ(verifyText(good, root), kUntrusted);
}

// Each case puts the trust root, the signature or the payload one byte outside its allowed length,
// or leaves it empty. Every case gives kSize rather than kUntrusted, so lengths are checked before
// the signature.
TEST(Verify, SizesAreCheckedFirst) {
  Issuer issuer;
  Envelope good = issuer.seal(directory());
  core::Bytes root = issuer.root();
  auto resized = [](core::Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  struct {
    const char* name;
    Envelope envelope;
    core::Bytes trust;
  } cases[] = {
      {"empty trust root", good, {}},
      {"trust root of 31 bytes", good, resized(root, 31)},
      {"trust root of 33 bytes", good, resized(root, 33)},
      {"empty signature", Envelope{good.Payload, {}}, root},
      {"signature of 63 bytes", Envelope{good.Payload, resized(good.Signature, 63)}, root},
      {"signature of 65 bytes", Envelope{good.Payload, resized(good.Signature, 65)}, root},
      {"empty payload", Envelope{{}, good.Signature}, root},
      {"payload of 32769 bytes", Envelope{core::Bytes(32769, ' '), good.Signature}, root},
      {"empty envelope", Envelope{}, root},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyText(c.envelope, c.trust), kSize) << c.name;
}

// Trailing spaces pad the encoded directory to exactly 32768 bytes, which still decodes and is
// accepted; one more space gives kSize. The encoded directory must be shorter than 32768 bytes for
// the padding count to make sense.
TEST(Verify, PayloadOf32768BytesIsAllowed) {
  Issuer issuer;
  std::string text = core::json::Encode(directory());
  std::string at_limit = text + std::string(32768 - text.size(), ' ');
  EXPECT_EQ(verifyText(issuer.sealPayload(at_limit), issuer.root()), "");
  EXPECT_EQ(verifyText(issuer.sealPayload(at_limit + " "), issuer.root()), kSize);
}

// An unparseable payload from a stranger gives kUntrusted, not a decoding error, so decoding only
// runs after the signature checks.
TEST(Verify, SignatureIsCheckedBeforeDecoding) {
  Issuer issuer, stranger;
  EXPECT_EQ(verifyText(stranger.sealPayload("not json"), issuer.root()), kUntrusted);
}

// Each payload is validly signed but fails to decode. The error must begin with the fixed prefix,
// carry the decoder's own text after it, and keep the decoder error as its cause.
TEST(Verify, UndecodablePayloadWrapsTheDecoderError) {
  Issuer issuer;
  const char* payloads[] = {"not json", "{\"Version\":\"1\"}", "{} trailing",
                            "[1,2]",    "{\"Servers\":{}}",    "{\"Version\":-1}"};
  for (const char* p : payloads) {
    auto got = Verify(issuer.sealPayload(p), issuer.root(), Cursor{}, at(kNow));
    ASSERT_FALSE(got) << p;
    const std::string prefix = "invalid server directory: ";
    EXPECT_EQ(got.error().text().substr(0, prefix.size()), prefix) << p;
    EXPECT_GT(got.error().text().size(), prefix.size()) << p;
    EXPECT_TRUE(got.error().cause()) << p;
  }
}

// Keys match without regard to case at both levels, and unknown keys (Extra, Weight) are skipped
// along with their nested values.
TEST(Verify, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  Issuer issuer;
  Directory d = directory(4);
  std::string text = "{\"version\":4,\"ISSUEDAT\":" + std::to_string(d.IssuedAt) +
                     ",\"expiresAt\":" + std::to_string(d.ExpiresAt) +
                     ",\"Extra\":[1,{\"x\":null}],\"servers\":[{\"id\":\"a\",\"address\":\"a.b:1\","
                     "\"fingerprint\":\"" +
                     std::string(64, '0') + "\",\"protocols\":[\"gre\"],\"Weight\":3}]}";
  auto got = Verify(issuer.sealPayload(text), issuer.root(), Cursor{}, at(kNow));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->directory.Version, 4u);
  ASSERT_EQ(got->directory.Servers.size(), 1u);
  EXPECT_EQ(got->directory.Servers[0].Address, "a.b:1");
  EXPECT_EQ(got->directory.Servers[0].Protocols, std::vector<std::string>{"gre"});
}

// The mixed-case address with a trailing dot is returned exactly as signed.
TEST(Verify, StoredAddressIsNotRewritten) {
  Issuer issuer;
  Directory d = directory();
  d.Servers[0].Address = "VPN.Example.NET.:443";
  auto got = Verify(issuer.seal(d), issuer.root(), Cursor{}, at(kNow));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->directory.Servers[0].Address, "VPN.Example.NET.:443");
}

// accepted verifies against the zero cursor and returns the new cursor, or the zero cursor on
// failure. after verifies against a given previous cursor.
class Rollback : public ::testing::Test {
 protected:
  Cursor accepted(const Envelope& e) {
    auto got = Verify(e, issuer_.root(), Cursor{}, at(kNow));
    EXPECT_TRUE(got) << got.error().text();
    return got ? got->cursor : Cursor{};
  }
  std::string after(const Cursor& previous, const Envelope& e) {
    return verifyText(e, issuer_.root(), previous);
  }
  Issuer issuer_;
};

// From version 5, a lower version is refused. A different payload with the same version is refused
// because its digest differs. The identical envelope passes again, and any higher version passes,
// however large the jump.
TEST_F(Rollback, VersionsOnlyGrowAndOneVersionNamesOnePayload) {
  Envelope v5 = issuer_.seal(directory(5));
  Directory other = directory(5);
  other.Servers.pop_back();
  Envelope v5_other = issuer_.seal(other);
  Cursor at5 = accepted(v5);

  EXPECT_EQ(after(at5, issuer_.seal(directory(4))), kRollback);
  EXPECT_EQ(after(at5, v5_other), kRollback);
  EXPECT_EQ(after(at5, v5), "");
  EXPECT_EQ(after(at5, issuer_.seal(directory(6))), "");
  EXPECT_EQ(after(at5, issuer_.seal(directory(500))), "");
}

TEST_F(Rollback, ZeroCursorAcceptsAnyVersion) {
  for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1} << 40, UINT64_MAX}) {
    EXPECT_EQ(after(Cursor{}, issuer_.seal(directory(v))), "") << v;
  }
}

TEST_F(Rollback, VersionsCompareUnsigned) {
  // Above 2^63 a signed comparison would see a negative number and let version 2 pass.
  Cursor high = accepted(issuer_.seal(directory((1ull << 63) + 1)));
  EXPECT_EQ(after(high, issuer_.seal(directory(2))), kRollback);
  EXPECT_EQ(after(high, issuer_.seal(directory(UINT64_MAX))), "");
}

// The content error is reported instead of kRollback, so the rollback rule applies only to a
// directory that has already been validated.
TEST_F(Rollback, IsCheckedAfterTheContent) {
  Cursor at5 = accepted(issuer_.seal(directory(5)));
  Directory old_and_bad = directory(4);
  old_and_bad.Servers.clear();
  EXPECT_EQ(after(at5, issuer_.seal(old_and_bad)), "invalid server count");
}

}  // namespace
}  // namespace velmor::serverlist
