// Two computers with fresh machine keys and sessions, and a channel pair between them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/crypto.h"
#include "secure/session.h"

namespace velmor::secure::testing {

// Generates an Ed25519 machine key; the tests take bytes 32 onward as its public half.
inline core::Bytes MachineKey() {
  auto key = core::ed25519_generate_key();
  EXPECT_TRUE(key) << key.error().text();
  return *key;
}

inline Session NewSession(core::ByteView machine_key) {
  auto s = Session::New(machine_key);
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*s);
}

// Members initialise in declaration order: the keys first, then the sessions built from them, then
// the channels that need both sessions. Reordering them would use members before they are built.
struct Pair {
  core::Bytes a_key = MachineKey();
  core::Bytes b_key = MachineKey();
  Session a = NewSession(a_key);
  Session b = NewSession(b_key);
  std::unique_ptr<Channel> a_to_b = Connect(a, b);
  std::unique_ptr<Channel> b_to_a = Connect(b, a);

  static std::unique_ptr<Channel> Connect(const Session& own, const Session& peer) {
    auto ch = own.Peer(peer.ID(), peer.Hello());
    EXPECT_TRUE(ch) << ch.error().text();
    // On failure the expectation records the error and the pointer stays null.
    return ch ? std::move(*ch) : nullptr;
  }
};

}  // namespace velmor::secure::testing
