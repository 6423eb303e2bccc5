/*
 * Checks the crypto helpers against fixed known answers and round trips: SHA-256 digests, the
 * length and spread of random bytes, and Ed25519 key making, signing and verifying. A private key
 * is the 32-byte seed followed by the 32-byte public key, a layout the later tests lean on when
 * they slice a key into halves.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

// Dereferences without checking, so it is used only on the well-formed hex constants below.
Bytes unhex(std::string_view s) { return *hex_decode(s); }

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Random, FillsTheRequestedLength) {
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws that came out equal would mean the output is not random; a zero length still
  // succeeds.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0));
}

TEST(Ed25519, KeyFromSeedIsSeedThenPublicKey) {
  auto key = ed25519_key_from_seed(unhex(kSeed));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(*key), std::string(kSeed) + std::string(kPublic));
  // A 31-byte seed, one short of 32, is refused.
  EXPECT_FALSE(ed25519_key_from_seed(Bytes(31)));
}

TEST(Ed25519, SignsTheKnownAnswerAndVerifies) {
  auto key = ed25519_key_from_seed(unhex(kSeed));
  ASSERT_TRUE(key);
  auto sig = ed25519_sign(*key, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex_encode(*sig), kEmptySignature);
  EXPECT_TRUE(ed25519_verify(unhex(kPublic), {}, *sig));
}

TEST(Ed25519, VerifyRefusesWrongInputs) {
  auto key = ed25519_generate_key();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), kEd25519PrivateKeySize);
  // The public key is the second half of the 64-byte private key, as the seed-then-public-key test
  // shows.
  ByteView pub = ByteView(*key).subspan(32);
  auto msg = as_bytes("message");
  auto sig = ed25519_sign(*key, msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519_verify(pub, msg, *sig));
  EXPECT_FALSE(ed25519_verify(pub, as_bytes("messagE"), *sig));
  Bytes flipped = *sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, msg, flipped));
  // A 63-byte signature, a 31-byte public key, and signing with only the 32-byte seed half are all
  // refused.
  EXPECT_FALSE(ed25519_verify(pub, msg, ByteView(*sig).first(63)));
  EXPECT_FALSE(ed25519_verify(pub.first(31), msg, *sig));
  EXPECT_FALSE(ed25519_sign(ByteView(*key).first(32), msg));
}

}  // namespace
}  // namespace velmor::core
