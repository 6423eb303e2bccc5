// Asking the responder one question the way the host does: one UDP query, padded so that the
// whole answer fits into what the responder may send back. Used by the NSS module and by
// velmorctl, which reports what the responder itself says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net.h"

namespace velmor::names {

// A query's total size once padded: room for any answer of the zone.
inline constexpr std::size_t kPaddedQueryBytes = 512;
inline constexpr int kAnswerWaitMs = 1000;

struct Reply {
  int rcode = 0;
  std::vector<std::uint8_t> address;  // type A: the first address, 4 bytes
  std::string target;                 // type PTR: the name pointed to
  bool found() const { return rcode == 0 && (!address.empty() || !target.empty()); }
};

// The query message itself (id, the name, type), padded; empty for a name DNS cannot carry.
std::vector<std::uint8_t> PaddedQuery(std::uint16_t id, const std::string& name,
                                      std::uint16_t type);

// Asks address:port for name's record of type A or PTR: the reply, or nullopt when none came
// (nothing listening, silence, or a message that is no reply to this query).
std::optional<Reply> AskResponder(const core::IPv4Bytes& address, std::uint16_t port,
                                  const std::string& name, std::uint16_t type);

}  // namespace velmor::names
