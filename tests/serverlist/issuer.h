// Test helpers: a directory issuer with a fresh Ed25519 key, and ready-made valid directories.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/json.h"
#include "serverlist/directory.h"
#include "serverlist/envelope.h"

namespace velmor::serverlist::testing {

// A fixed "now" for directories issued in tests.
inline constexpr std::int64_t kNow = 1'800'000'000;

inline std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

inline Server server(std::string id, std::string address) {
  return Server{std::move(id), std::move(address), std::string(64, 'a'), {"tcp", "udp"}};
}

// A directory valid at kNow: issued an hour before, valid for a day.
inline Directory directory(std::uint64_t version = 1) {
  Directory d;
  d.Version = version;
  d.IssuedAt = kNow - 3600;
  d.ExpiresAt = kNow - 3600 + 86400;
  d.Servers = {server("eu-1", "eu1.example.net:443"), server("us-1", "198.51.100.7:8443")};
  return d;
}

class Issuer {
 public:
  Issuer() {
    auto key = core::ed25519_generate_key();
    EXPECT_TRUE(key) << key.error().text();
    key_ = *key;
  }

  // The 32-byte public key: the trust root.
  core::Bytes root() const {
    return core::Bytes(key_.begin() + core::kEd25519SeedSize, key_.end());
  }

  // Signs exactly the given message bytes.
  core::Bytes signRaw(core::ByteView message) const {
    auto sig = core::ed25519_sign(key_, message);
    EXPECT_TRUE(sig) << sig.error().text();
    return *sig;
  }

  Envelope sealPayload(std::string_view payload) const {
    core::Bytes bytes = core::to_bytes(payload);
    return Envelope{bytes, signRaw(SignedMessage(bytes))};
  }

  Envelope seal(const Directory& d) const { return sealPayload(core::json::Encode(d)); }

 private:
  core::Bytes key_;
};

}  // namespace velmor::serverlist::testing
