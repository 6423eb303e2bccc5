// Pins the exact bytes of the sealed packet and of Hello against values computed outside this
// code base (Python "cryptography" from RFC 7748/5869/8032 and AES-GCM primitives) and against a
// packet built here directly from OpenSSL primitives, so that a layout mistake shared by both
// ends of a channel cannot hide behind the symmetry of Seal and Open.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/json.h"
#include "fixtures.h"
#include "secure/packet.h"
#include "secure/session.h"

namespace velmor::secure {
namespace {

// Decodes the fixed hex constants below; the result is dereferenced without a check.
core::Bytes Unhex(std::string_view s) { return *core::hex_decode(s); }

// Machine keys: seeds 01..20 and 21..40; X25519 private keys 41..60 and 61..80.
constexpr std::string_view kKeyA =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2079b5562e8fe654f9"
    "4078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
constexpr std::string_view kKeyB =
    "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40e7f162a10bec559a"
    "fea195e4dce84b69568d5d2cb0963eb446c0685e2b17f2f0";
// Returns 32 consecutive byte values starting at first, so 0x41 gives 0x41 through 0x60.
core::Bytes Sequence(std::uint8_t first) {
  core::Bytes b(32);
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// kPacketAB begins with kIdA followed by kIdB, the sender and receiver IDs; the B-to-A packets
// begin with the same two IDs in the other order.
constexpr std::string_view kIdA =
    "65b60673d6ed884bf01c2c222d82ada0740f29ac3355d6a925c81f17f47a27b8";
constexpr std::string_view kIdB =
    "c945cbf2a5602002141e2fb9d17054d6ca069951df73f49d1f8aca87f9878f60";
// Expected Encode output for each session's Hello, with the fields in Public, Ephemeral, Signature
// order.
constexpr std::string_view kHelloA =
    R"({"Public":"ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=","Ephemeral":"ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY=","Signature":"pWsVclC3XeLJ/jrXoN99kcjXxfnMIpxuOo8cbHrtY+RrpjpJfie0KyjZYyM9wmNp/aQZF250mLtSyizLUDpuCw=="})";
constexpr std::string_view kHelloB =
    R"({"Public":"5/FioQvsVZr+oZXk3OhLaVaNXSywlj60RsBoXisX8vA=","Ephemeral":"JE/juWPomd0pW6/84kjTUw86mnR5ugYwAmgOv+etrUk=","Signature":"pPKthLAIf0SO+HZKsfj5kzJKCONZ4UQKKWVfIQIwg+j6oiu/BLP6QTAiqZTlHU2Lr8MY2WVUsharG7GTz1uYAQ=="})";
// A -> B, counter 1, kind 0, payload "hello, B".
constexpr std::string_view kPacketAB =
    "65b60673d6ed884bf01c2c222d82ada0740f29ac3355d6a925c81f17f47a27b8c945cbf2a5602002"
    "141e2fb9d17054d6ca069951df73f49d1f8aca87f9878f6000000000000000015f99b52ebc79bd4c"
    "b4aac7d5b06ac842002cd4e2c55dd210a4";
// B -> A, counter 1, kind 7, empty payload.
constexpr std::string_view kPacketBA1 =
    "c945cbf2a5602002141e2fb9d17054d6ca069951df73f49d1f8aca87f9878f6065b60673d6ed884b"
    "f01c2c222d82ada0740f29ac3355d6a925c81f17f47a27b8000000000000000135dd7dc849b5bbef"
    "1b0468fe5e5127271d";
// B -> A, counter 2, kind 3, payload bytes 0..255 five times then 0..119 (1400 bytes).
constexpr std::string_view kPacketBA2 =
    "c945cbf2a5602002141e2fb9d17054d6ca069951df73f49d1f8aca87f9878f6065b60673d6ed884b"
    "f01c2c222d82ada0740f29ac3355d6a925c81f17f47a27b800000000000000024a8ae1c40dbee6dd"
    "6cb90843efb39959773b128e7b626592f6c4efb5d74b13b608b3ebadd229299e45c94cb9648a6367"
    "eb2f8fbd3847d9c63ddaded7be263dc46b5a7cdaa090e0d6cb424d25dd4d7068728e76394029c18b"
    "6f018e2cdac186f554c8c1bd23ddb4dc1bd7957d9bba319168a51fbbc026a4834108d2b4ae7d0b62"
    "cdf0225b732aef17378f733517fe5f3b343338df65b6efe78d2a30c65b22884b25b365878a9391b0"
    "6ccb5f5d4dd87bf15c2d87cfe9a9307cc8110e5733993d2e5ff86cde1be58b5b48e9613e81cc8dbf"
    "e819f33ef90fab4176e6c8572705f1a88eb1b65bfb77eb6bc45456d6935bf821c54339d104ac7c08"
    "4ae00ebbd8808829bb88158f3d7f3e8ddb8b4944f633c4e3aecb5802a7090b617470aff81d4dea32"
    "a5990b34affeea29a54ec6a889ba72333ada88909f8a1a10f048d74033f021598121ca5c0f917b68"
    "cec3b6234208c2ff8ad4ea15beabd99be32c548c5bda0dcd8ab6fd3f84412c553bd1b41d8183e91f"
    "c634bd5ef34a116d7e46af7efdab54c98f137f6672714319d5fbf228de36af0a6fd7f586aa0a75db"
    "b072a218c41b0e832ed49c1ab3fda3b6b6bae25d5faa7137e8736d6add966a9c003b04b974ef97a8"
    "585f064944ae5685959e1b2674c6c036a20af604955743900c0ea6b7602fea9e482d24bc8c829f12"
    "0749797b69a14261d8b5a45ce29fcda49caab74e09de78f86c25cb8468443c1b95767d4e28e9ac1e"
    "b85fb183f2e4338e6c51012326aa47f91b54135158a39fc7f8287777cc6262dcc78ae001342dd00c"
    "6a9118fd33f8f1db5231917c55c696772dc8718586e1735c816cc781143fdf21b143c1dd68b5d766"
    "c0ed237aa6ed685240e613911a4c5b6d2962c4d5e7e222cb595afb48c3f568eeb27e28f4d4591a08"
    "2217b957569e37aeb83d6431369f0a8c918afea42e4801e47a6db94ee934088440c21f68e099a7c4"
    "fc0b6e2eaed6b656eda1540e25f81444634381b4d752b30516c7e5b9e7a0fa3eac986a9d6f53ceac"
    "799f8c742abb68195e13b514d9277519f4edfa5098dbf11496fbcda9e194b24605887459fd6a25d2"
    "c32f7eece02e358a636c965c180d70316dedf3e7cfd346b941af87a6c451599019695c4549bb46d6"
    "97da152ebace792c7aef23d85dd2852f1b62e83542231df7c9b4a2d892c703f57117d6481ab44c32"
    "4f5593524a9ac30d895e1a60d27331c9caf9a2e04689eb67bbb0e92aa8443de00161f23f6f033fa5"
    "8ef4d780d48f6ab170c1ad1789915fcf3086f1adb4c03ebec7c22d4c193058f7b09c4c2b80da446c"
    "c7ae021f57ec205c0cce29ce9769506298928131eabd60c4d6b22bb9013927ae74df8cbcf66cb518"
    "fb5d7b4e655657184de2684381131ef1dc1149f5a1551982ebff9c42e0fd9a115c18db71793be7b5"
    "fdec9255a45c1d81b80303e86e43fd6f83c9f986d72dfa2fc4170ce7fa2b47f23e7a48d66b0385dc"
    "985a90bedddba4fe90215ca8c19a717eab2a37435944af1f2657ee4660ef8d7ffb0e44c78dcf0b08"
    "a6a42517e284b50e8cf50fe4063861583354573bc39485fbb461d2b04fa3c00ecee08a4dbe9faa26"
    "bdf0dc48245db7341878e43884592b1b761324d50a21059693938cfd1964afac62330b04bc6452ee"
    "9830e5e72db8b3a7fe9a6e616375334423cfe9b95964860996f93861d658099dab9bbfb0249b3951"
    "996910582e4aba39ecb659ad773a89b7728aef2063e9fcdb3739e56c69d84df5b72cde9280726f0a"
    "c33308d754414d06d20efa6514d9476e4a872f026e65a0ba3eb9d4aae285e18725de89a1575f1723"
    "a8895c6cbd16a20274f797aba7a677d3c0f826968748b0a8681439cadcf91d80fd1973df431ead46"
    "6f42ab514e1172652b532793223ac7ca00740c0bfc71ef2f7c132c6593943d7a1d45264a39129743"
    "b3045218b49bdf14845696e3d2daab893826a113af00998e3bb3b859ea055370d0cfc8a6a0439098"
    "17089b1e9d70ee15f5";

// 1400 bytes, the largest payload Seal accepts: five runs of 0 to 255 (1280 bytes) plus 0 to 119
// (120 bytes).
core::Bytes LongPayload() {
  core::Bytes p;
  for (int r = 0; r < 5; ++r)
    for (int i = 0; i < 256; ++i) p.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 120; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

// Builds a session whose X25519 private key is the 32-byte run starting at x25519_first rather
// than a random key, so its Ephemeral and every packet it seals are reproducible.
Session Fixed(std::string_view key, std::uint8_t x25519_first) {
  auto s = Session::NewWithEphemeral(Unhex(key), Sequence(x25519_first));
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*s);
}

TEST(SecureKnownAnswer, HelloBytesAndJSON) {
  auto a = Fixed(kKeyA, 0x41), b = Fixed(kKeyB, 0x61);
  EXPECT_EQ(a.ID(), kIdA);
  EXPECT_EQ(b.ID(), kIdB);
  EXPECT_EQ(core::hex_encode(a.Hello().Ephemeral),
            "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466");
  // Ed25519 is deterministic, so the signature over label || Ephemeral is fixed too.
  EXPECT_EQ(core::json::Encode(a.Hello()), kHelloA);
  EXPECT_EQ(core::json::Encode(b.Hello()), kHelloB);
  Hello decoded;
  // Decoding the pinned JSON and verifying it against kIdB shows the reference hello is accepted,
  // not only produced.
  ASSERT_FALSE(core::json::Decode(kHelloB, decoded));
  EXPECT_TRUE(decoded.Verify(std::string(kIdB)));
}

TEST(SecureKnownAnswer, SealProducesAndOpenAcceptsTheReferencePackets) {
  auto a = Fixed(kKeyA, 0x41), b = Fixed(kKeyB, 0x61);
  Hello hello_b;
  ASSERT_FALSE(core::json::Decode(kHelloB, hello_b));
  // A peers with B's hello decoded from JSON, B with A's in-memory hello; both routes must reach
  // the same keys.
  auto a_to_b = a.Peer(kIdB, hello_b);
  ASSERT_TRUE(a_to_b) << a_to_b.error().text();
  auto b_to_a = b.Peer(kIdA, a.Hello());
  ASSERT_TRUE(b_to_a) << b_to_a.error().text();

  // The first seal on each channel gets counter 1, so the pinned packets depend on call order: BA1
  // must be sealed before BA2.
  auto sealed = (*a_to_b)->Seal(0, core::as_bytes("hello, B"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(core::hex_encode(*sealed), kPacketAB);
  EXPECT_EQ(core::hex_encode(*(*b_to_a)->Seal(7, {})), kPacketBA1);
  EXPECT_EQ(core::hex_encode(*(*b_to_a)->Seal(3, LongPayload())), kPacketBA2);

  // a_to_b opens packets sealed by B, so Open is checked against the reference bytes as well as
  // Seal.
  auto one = (*a_to_b)->Open(Unhex(kPacketBA1));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->kind, 7);
  EXPECT_TRUE(one->payload.empty());
  auto two = (*a_to_b)->Open(Unhex(kPacketBA2));
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->kind, 3);
  EXPECT_EQ(two->payload, LongPayload());
  auto ab = (*b_to_a)->Open(Unhex(kPacketAB));
  ASSERT_TRUE(ab) << ab.error().text();
  EXPECT_EQ(core::as_text(ab->payload), "hello, B");
}

// ---------------------------------------------------------------------------------------------
// The same layout built here from OpenSSL primitives, for random keys.

core::Bytes HmacSha256(core::ByteView key, core::ByteView data) {
  core::Bytes out(32);
  unsigned int size = 0;
  // HMAC writes into out and puts the length in size, which is always 32 for SHA-256.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &size);
  return out;
}

// RFC 5869 with an empty salt and one output block.
core::Bytes Hkdf(core::ByteView ikm, core::ByteView info) {
  // HKDF extract step: PRK = HMAC(salt, ikm), with the salt empty.
  core::Bytes prk = HmacSha256({}, ikm);
  core::Bytes block(info.begin(), info.end());
  // HKDF expand step for one block: T(1) = HMAC(PRK, info || 0x01), giving the 32 bytes that
  // AES-256 needs.
  block.push_back(1);
  return HmacSha256(prk, block);
}

core::Bytes X25519(core::ByteView priv, core::ByteView peer_public) {
  // Both keys are raw 32-byte values, so each input must be exactly 32 bytes.
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  core::Bytes secret(32);
  std::size_t size = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  // size is in/out: it holds the buffer's size and receives the secret's length.
  EXPECT_EQ(EVP_PKEY_derive(ctx, secret.data(), &size), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return secret;
}

core::Bytes Info(const Session& from, const Session& to) {
  // Appending '\0' as a char keeps the zero byte in the string. Next come the sender and receiver
  // IDs as hex text, then the sender's and receiver's ephemerals: 16 + 1 + 64 + 64 + 32 + 32 = 209
  // bytes. Swapping from and to gives the other direction's info.
  std::string text = std::string("Velmor packet v1") + '\0' + from.ID() + to.ID();
  core::Bytes info = core::to_bytes(text);
  info.insert(info.end(), from.Hello().Ephemeral.begin(), from.Hello().Ephemeral.end());
  info.insert(info.end(), to.Hello().Ephemeral.begin(), to.Hello().Ephemeral.end());
  EXPECT_EQ(info.size(), 209u);
  return info;
}

core::Bytes GcmSeal(core::ByteView key, std::uint64_t counter, const core::Bytes& prefix,
                    const core::Bytes& plain) {
  // 96-bit GCM nonce: four zero bytes, then the counter big-endian in the last eight.
  std::uint8_t nonce[12] = {0};
  core::put_be64(nonce + 4, counter);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Ciphertext followed by the 16-byte tag.
  core::Bytes out(plain.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 1);
  // A null output buffer makes this call take the 72-byte prefix as associated data, which is
  // authenticated but not encrypted.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, prefix.data(), static_cast<int>(prefix.size())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &len), 1);
  // The tag is read after Final and placed right after the ciphertext.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

core::Bytes Build(core::ByteView key, const Session& from, const Session& to, std::uint64_t counter,
                  std::uint8_t kind, const core::Bytes& payload) {
  // The two hex IDs decode to 64 bytes; resizing to 72 leaves room for the counter at offset 64.
  core::Bytes prefix = Unhex(from.ID() + to.ID());
  prefix.resize(72);
  core::put_be64(prefix.data() + 64, counter);
  // The kind byte is encrypted together with the payload, just ahead of it.
  core::Bytes plain{kind};
  plain.insert(plain.end(), payload.begin(), payload.end());
  core::Bytes packet = prefix;
  // The counter appears twice: in clear in the authenticated prefix, and inside the nonce.
  auto sealed = GcmSeal(key, counter, prefix, plain);
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  return packet;
}

TEST(SecureKnownAnswer, PacketsBuiltFromPrimitivesMatchBothWays) {
  auto a = testing::NewSession(testing::MachineKey());
  // b's X25519 private key is random but kept, so the test can compute the shared secret on its
  // own.
  core::Bytes b_x25519 = *core::random_bytes(32);
  auto b = Session::NewWithEphemeral(testing::MachineKey(), b_x25519);
  ASSERT_TRUE(b);
  auto a_to_b = a.Peer(b->ID(), b->Hello());
  ASSERT_TRUE(a_to_b);

  // X25519 gives both sides the same secret: b's private key with a's ephemeral matches what a
  // computes from its own key and b's ephemeral.
  core::Bytes secret = X25519(b_x25519, a.Hello().Ephemeral);
  core::Bytes key_ab = Hkdf(secret, Info(a, *b));
  core::Bytes key_ba = Hkdf(secret, Info(*b, a));
  // The two directions share the secret and differ only in the order of Info, which must yield
  // different keys.
  ASSERT_NE(key_ab, key_ba);

  std::vector<core::Bytes> payloads{
      {}, core::Bytes(1, 0x42), core::Bytes(1400, 0x99), core::to_bytes("ping")};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // The i-th seal on a_to_b gets counter i + 1, and the packets it opens use the same counters
    // in ascending order, so each one is fresh for the window.
    std::uint64_t counter = i + 1;
    auto kind = static_cast<std::uint8_t>(10 + i);
    auto sealed = (*a_to_b)->Seal(kind, payloads[i]);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, Build(key_ab, a, *b, counter, kind, payloads[i])) << counter;

    // a_to_b opens B-to-A traffic, so the reference packet is built with key_ba and b as sender.
    auto opened = (*a_to_b)->Open(Build(key_ba, *b, a, counter, kind, payloads[i]));
    ASSERT_TRUE(opened) << counter << ": " << opened.error().text();
    EXPECT_EQ(opened->kind, kind);
    EXPECT_EQ(opened->payload, payloads[i]);
  }
}

}  // namespace
}  // namespace velmor::secure
