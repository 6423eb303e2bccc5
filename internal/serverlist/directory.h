// The signed server directory: which servers the coordination service runs, how to check their
// TLS certificates and which carriers each one speaks, for a limited time. Cursor names one
// accepted revision so that an older or conflicting one is never taken after it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"

namespace velmor::serverlist {

struct Server {
  std::string ID;                      // [-0-9a-z]{1,64}, unique in the directory
  std::string Address;                 // host:port, unique after canonicalisation
  std::string Fingerprint;             // 64 hex digits: SHA-256 of the server's certificate
  std::vector<std::string> Protocols;  // 1 to 3 distinct of "tcp", "udp", "gre"

  bool operator==(const Server&) const = default;
};

struct Directory {
  std::uint64_t Version = 0;  // at least 1, grows with every issue
  std::int64_t IssuedAt = 0;  // Unix seconds
  std::int64_t ExpiresAt = 0;
  std::vector<Server> Servers;

  bool operator==(const Directory&) const = default;
};

inline constexpr std::size_t kDigestSize = 32;

struct Cursor {
  std::uint64_t Version = 0;
  std::array<std::uint8_t, kDigestSize> Digest{};  // SHA-256 of the payload bytes

  bool operator==(const Cursor&) const = default;
};

constexpr auto json_fields(std::type_identity<Server>) {
  using core::json::field;
  return std::tuple{field("ID", &Server::ID), field("Address", &Server::Address),
                    field("Fingerprint", &Server::Fingerprint),
                    field("Protocols", &Server::Protocols)};
}

constexpr auto json_fields(std::type_identity<Directory>) {
  using core::json::field;
  return std::tuple{field("Version", &Directory::Version), field("IssuedAt", &Directory::IssuedAt),
                    field("ExpiresAt", &Directory::ExpiresAt),
                    field("Servers", &Directory::Servers)};
}

}  // namespace velmor::serverlist
