// Two computers with fixed machine and X25519 keys, so that sealed packets kept as seed files
// stay valid: A has seeds 01..20 and X25519 key 41..60, B has 21..40 and 61..80. The seeds hold
// packets from A to B.
#pragma once

#include <cstdlib>
#include <memory>

#include "core/crypto.h"
#include "secure/session.h"

namespace velmor::secure::fuzzing {

inline core::Bytes Sequence(std::uint8_t first) {
  core::Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

inline Session FixedSession(std::uint8_t seed_first, std::uint8_t x25519_first) {
  auto key = core::ed25519_key_from_seed(Sequence(seed_first));
  if (!key) std::abort();
  auto s = Session::NewWithEphemeral(*key, Sequence(x25519_first));
  if (!s) std::abort();
  return std::move(*s);
}

inline const Session& SessionA() {
  static const Session s = FixedSession(0x01, 0x41);
  return s;
}
inline const Session& SessionB() {
  static const Session s = FixedSession(0x21, 0x61);
  return s;
}

// What B's channel for A is made of, derived once: making a channel through Session::Peer for
// every input would spend most of the fuzzing time on X25519 and signature checks.
struct ChannelParts {
  SharedCipher cipher;
  SecretKey tx{}, rx{};
  Channel::Routing header{}, reverse{};

  ChannelParts() {
    const Session &a = SessionA(), &b = SessionB();
    auto own = X25519FromPrivate(Sequence(0x61));
    auto c = FetchAes256Gcm();
    if (!own || !c) std::abort();
    cipher = *c;
    auto secret = AgreeX25519(own->get(), a.Hello().Ephemeral);
    if (!secret) std::abort();
    auto t = DerivePacketKey(
        *secret, PacketKeyInfo(b.ID(), a.ID(), b.Hello().Ephemeral, a.Hello().Ephemeral));
    auto r = DerivePacketKey(
        *secret, PacketKeyInfo(a.ID(), b.ID(), a.Hello().Ephemeral, b.Hello().Ephemeral));
    auto id_a = core::hex_decode(a.ID()), id_b = core::hex_decode(b.ID());
    if (!t || !r || !id_a || !id_b) std::abort();
    tx = *t;
    rx = *r;
    std::copy(id_b->begin(), id_b->end(), header.begin());
    std::copy(id_a->begin(), id_a->end(), header.begin() + kDeviceIdSize);
    std::copy(id_a->begin(), id_a->end(), reverse.begin());
    std::copy(id_b->begin(), id_b->end(), reverse.begin() + kDeviceIdSize);
  }
};

// A fresh channel on B for packets from A: every input starts from an empty replay window, so
// a run replays the same way every time.
inline std::unique_ptr<Channel> FreshChannelBFromA() {
  static const ChannelParts parts = [] {
    ChannelParts p;
    // The shortcut must make the same channel as Session::Peer does.
    auto real = SessionB().Peer(SessionA().ID(), SessionA().Hello());
    auto a_to_b = SessionA().Peer(SessionB().ID(), SessionB().Hello());
    auto fast = Channel::New(p.cipher.get(), p.tx, p.rx, p.header, p.reverse);
    if (!real || !a_to_b || !fast) std::abort();
    auto to_fast = (*a_to_b)->Seal(1, core::as_bytes("check"));
    auto to_real = (*a_to_b)->Seal(1, core::as_bytes("check"));
    auto back = (*fast)->Seal(2, {});
    if (!(*fast)->Open(*to_fast) || !(*real)->Open(*to_real) || !(*a_to_b)->Open(*back))
      std::abort();
    return p;
  }();
  auto ch = Channel::New(parts.cipher.get(), parts.tx, parts.rx, parts.header, parts.reverse);
  if (!ch) std::abort();
  return std::move(*ch);
}

}  // namespace velmor::secure::fuzzing
