// Seal+Open of a full-size peer packet on one channel pair, against bare AES-256-GCM encrypt and
// decrypt of the same sizes (1401 bytes of plaintext, 72 bytes of additional data) done the
// cheapest way OpenSSL allows: key schedule set once, only the nonce loaded per packet, in place.
// The goal is for Seal+Open to keep at least 80% of the bare throughput.
//
// Every benchmark counts one item per packet sealed and opened and the 1401 plaintext bytes it
// carried (kind byte and payload), so items/s and bytes/s compare directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/crypto.h"
#include "secure/packet.h"
#include "secure/session.h"

namespace {

using namespace velmor;

constexpr std::size_t kPayloadSize = 1400;
constexpr std::size_t kPlainSize = kPayloadSize + 1;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

struct Pair {
  std::unique_ptr<secure::Channel> a_to_b, b_to_a;

  Pair() {
    auto a = secure::Session::New(*core::ed25519_generate_key());
    auto b = secure::Session::New(*core::ed25519_generate_key());
    Check(a && b, "sessions");
    auto ab = a->Peer(b->ID(), b->Hello());
    auto ba = b->Peer(a->ID(), a->Hello());
    Check(ab && ba, "channels");
    a_to_b = std::move(*ab);
    b_to_a = std::move(*ba);
  }
};

void Count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPlainSize));
}

// The copying form the rest of the system calls: a new packet per Seal, a new payload per Open.
void BM_SealOpen(benchmark::State& state) {
  Pair p;
  core::Bytes payload(kPayloadSize, 0x5a);
  for (auto _ : state) {
    auto packet = p.a_to_b->Seal(0, payload);
    auto opened = p.b_to_a->Open(*packet);
    Check(opened.ok(), "open");
    benchmark::DoNotOptimize(opened->payload.data());
  }
  Count(state);
}
BENCHMARK(BM_SealOpen);

// The form the data path uses: the payload read at its final offset, sealed and opened in place.
// Opening in place restores the plaintext, so the same buffer serves every round.
void BM_SealOpenInPlace(benchmark::State& state) {
  Pair p;
  std::vector<std::uint8_t> buffer(secure::kOverheadSize + kPayloadSize, 0x5a);
  for (auto _ : state) {
    auto sealed = p.a_to_b->SealInPlace(0, buffer, kPayloadSize);
    auto opened = p.b_to_a->OpenInPlace(std::span(buffer).first(*sealed));
    Check(opened.ok(), "open in place");
    benchmark::DoNotOptimize(opened->payload.data());
  }
  Count(state);
}
BENCHMARK(BM_SealOpenInPlace);

// Making a channel: X25519, two HKDF derivations and two cipher contexts. Outside the goal;
// it tells how costly a member-list update with many new peers is.
void BM_Peer(benchmark::State& state) {
  auto a = secure::Session::New(*core::ed25519_generate_key());
  auto b = secure::Session::New(*core::ed25519_generate_key());
  Check(a && b, "sessions");
  for (auto _ : state) {
    auto ch = a->Peer(b->ID(), b->Hello());
    Check(ch.ok(), "peer");
    benchmark::DoNotOptimize(ch->get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer);

struct Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

void BM_BareAes256Gcm(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::uint8_t key[32] = {7};
  Ctx enc, dec;
  Check(EVP_EncryptInit_ex2(enc.c, cipher, key, nullptr, nullptr) == 1 &&
            EVP_DecryptInit_ex2(dec.c, cipher, key, nullptr, nullptr) == 1,
        "cipher");
  std::uint8_t aad[72] = {1};
  std::uint8_t nonce[12] = {0};
  std::uint8_t tag[16];
  std::vector<std::uint8_t> data(kPlainSize, 0x5a);
  const int n = static_cast<int>(data.size());
  std::uint64_t counter = 0;
  for (auto _ : state) {
    core::put_be64(nonce + 4, ++counter);
    int len = 0;
    bool ok = EVP_EncryptInit_ex2(enc.c, nullptr, nullptr, nonce, nullptr) == 1 &&
              EVP_EncryptUpdate(enc.c, nullptr, &len, aad, sizeof aad) == 1 &&
              EVP_EncryptUpdate(enc.c, data.data(), &len, data.data(), n) == 1 &&
              EVP_EncryptFinal_ex(enc.c, data.data() + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc.c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1 &&
              EVP_DecryptInit_ex2(dec.c, nullptr, nullptr, nonce, nullptr) == 1 &&
              EVP_DecryptUpdate(dec.c, nullptr, &len, aad, sizeof aad) == 1 &&
              EVP_DecryptUpdate(dec.c, data.data(), &len, data.data(), n) == 1 &&
              EVP_CIPHER_CTX_ctrl(dec.c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(dec.c, data.data() + len, &len) == 1;
    Check(ok, "bare round");
    benchmark::DoNotOptimize(data.data());
  }
  EVP_CIPHER_free(cipher);
  Count(state);
}
BENCHMARK(BM_BareAes256Gcm);

}  // namespace
