/*
 * Tests Hello, the announcement a session makes. Its ID is the lower-case hex SHA-256 of the
 * 32-byte public key alone. Verify accepts a hello only when the public key, ephemeral key and
 * signature have their exact lengths, the ID matches, and the signature covers
 * SignedMessage(ephemeral). JSON carries each field as padded base64 under its own key. Signed
 * builds hellos whose signed message and announced ephemeral can differ, which lets the table
 * reach each refusal.
 */
#include "secure/hello.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/json.h"
#include "fixtures.h"

namespace velmor::secure {
namespace {

using testing::MachineKey;
using testing::NewSession;

// Upper-cases ASCII letters; the cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(HelloID, IsTheDeviceIdOfTheMachinePublicKey) {
  auto key = MachineKey();
  auto session = NewSession(key);
  // The machine key's public half is bytes 32 onward.
  core::ByteView machine_public = core::ByteView(key).subspan(32);
  // What the server reports for the owner of this key: hex SHA-256 of the raw public key.
  EXPECT_EQ(session.Hello().ID(), core::hex_encode(core::sha256(machine_public)));
  EXPECT_EQ(session.Hello().ID().size(), 64u);
  EXPECT_EQ(session.ID(), session.Hello().ID());
}

TEST(HelloID, DependsOnPublicAlone) {
  // Only Public feeds the ID, so the differing Ephemeral and Signature leave it unchanged.
  Hello h{core::Bytes(32, 7), core::Bytes(5, 1), core::Bytes(3, 2)};
  Hello other{core::Bytes(32, 7), {}, {}};
  EXPECT_EQ(h.ID(), other.ID());
}

// A Hello signed by `key` over `signed_ephemeral` but announcing `ephemeral`.
Hello Signed(const core::Bytes& key, core::Bytes public_key, core::Bytes ephemeral,
             core::ByteView message) {
  auto sig = core::ed25519_sign(key, message);
  EXPECT_TRUE(sig);
  return Hello{std::move(public_key), std::move(ephemeral), *sig};
}

TEST(HelloVerify, TableOfCases) {
  auto key = MachineKey();
  core::Bytes pub(key.begin() + 32, key.end());
  core::Bytes eph(32, 0x5a);
  auto good = Signed(key, pub, eph, SignedMessage(eph));

  // Drops kSessionLabel's final byte, the zero byte, and appends the ephemeral; Verify must refuse
  // a signature over this near-match.
  core::Bytes unlabelled(kSessionLabel.begin(), kSessionLabel.end() - 1);  // no zero byte
  unlabelled.insert(unlabelled.end(), eph.begin(), eph.end());

  struct Case {
    std::string name;
    Hello hello;
    std::string id;  // empty: the hello's own ID
    bool want;
  };
  auto with_public = [&](std::size_t n) {
    core::Bytes p = pub;
    p.resize(n, 0);
    return Signed(key, p, eph, SignedMessage(eph));
  };
  auto with_ephemeral = [&](std::size_t n) {
    core::Bytes e(n, 0x5a);
    return Signed(key, pub, e, SignedMessage(e));
  };
  // Copies of the valid hello, each changed in one field after signing.
  Hello short_sig = good, long_sig = good, flipped = good, wrong_eph = good;
  short_sig.Signature.pop_back();
  long_sig.Signature.push_back(0);
  flipped.Signature[0] ^= 1;
  wrong_eph.Ephemeral[31] ^= 1;
  auto other_key = MachineKey();

  // The upper-case ID is refused, so the ID comparison is exact against lower-case hex.
  std::vector<Case> cases{
      {"valid", good, "", true},
      {"public 31 bytes", with_public(31), "", false},
      {"public 33 bytes", with_public(33), "", false},
      {"ephemeral 31 bytes", with_ephemeral(31), "", false},
      {"ephemeral 33 bytes", with_ephemeral(33), "", false},
      {"ID in upper case", good, Upper(good.ID()), false},
      {"ID of another computer", good, Hello{core::Bytes(32, 1), {}, {}}.ID(), false},
      {"signed without the label's zero byte", Signed(key, pub, eph, unlabelled), "", false},
      {"signed over the bare ephemeral", Signed(key, pub, eph, eph), "", false},
      {"signature 63 bytes", short_sig, "", false},
      {"signature 65 bytes", long_sig, "", false},
      {"signature altered", flipped, "", false},
      {"ephemeral altered after signing", wrong_eph, "", false},
      {"signed by another key", Signed(other_key, pub, eph, SignedMessage(eph)), "", false},
      {"empty", Hello{}, "", false},
  };
  for (const auto& c : cases) {
    // An empty id falls back to the hello's own ID, so each such case fails only for its named
    // reason, never for an ID mismatch.
    std::string id = c.id.empty() ? c.hello.ID() : c.id;
    EXPECT_EQ(c.hello.Verify(id), c.want) << c.name;
  }
}

TEST(HelloJSON, RoundTripsWithPaddedBase64UnderItsKeys) {
  auto session = NewSession(MachineKey());
  const Hello& h = session.Hello();
  // Encode writes the fields in the order Public, Ephemeral, Signature.
  std::string text = core::json::Encode(h);
  EXPECT_EQ(text, R"({"Public":")" + core::base64_encode(h.Public) + R"(","Ephemeral":")" +
                      core::base64_encode(h.Ephemeral) + R"(","Signature":")" +
                      core::base64_encode(h.Signature) + R"("})");
  Hello back;
  // Decode returns an error value, so false means success.
  ASSERT_FALSE(core::json::Decode(text, back));
  EXPECT_EQ(back, h);
  EXPECT_TRUE(back.Verify(session.ID()));
}

TEST(HelloJSON, EmptyFieldsAreNull) {
  // Empty byte fields encode as null, not as an empty string.
  EXPECT_EQ(core::json::Encode(Hello{}), R"({"Public":null,"Ephemeral":null,"Signature":null})");
}

TEST(HelloJSON, DecodingFollowsTheConventions) {
  Hello h;
  // Key names match without regard to case and unknown keys such as Extra are ignored; fields
  // absent from the text, like Signature, stay empty.
  ASSERT_FALSE(core::json::Decode(R"({"public":"AAEC","EPHEMERAL":"AQ==","Extra":1})", h));
  EXPECT_EQ(h.Public, (core::Bytes{0, 1, 2}));
  EXPECT_EQ(h.Ephemeral, (core::Bytes{1}));
  EXPECT_TRUE(h.Signature.empty());
  // A number in place of base64, malformed base64 and a top-level array each yield an error.
  EXPECT_TRUE(core::json::Decode(R"({"Public":5})", h));
  EXPECT_TRUE(core::json::Decode(R"({"Signature":"not base64!"})", h));
  EXPECT_TRUE(core::json::Decode(R"([1,2])", h));
}

}  // namespace
}  // namespace velmor::secure
