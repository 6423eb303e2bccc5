// The canonical form of a server address, used only to find two entries of one directory that
// name the same server in different spellings. The stored address is never rewritten.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmor::serverlist {

inline constexpr std::size_t kMaxAddressBytes = 300;
inline constexpr std::size_t kMaxDNSNameBytes = 253;
inline constexpr std::size_t kMaxDNSLabelBytes = 63;

// "host:port" with a lower-case DNS name without its trailing dot, or an IP literal in its
// standard text form (IPv4-mapped IPv6 as dotted IPv4, IPv6 in brackets), and the port as given.
// Fails with the directory's address texts ("invalid server address", "invalid server port",
// "invalid DNS label", ...).
core::Result<std::string> canonicalAddress(std::string_view address);

}  // namespace velmor::serverlist
