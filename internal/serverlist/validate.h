// The content rules of a directory, checked in a fixed order so that one bad directory always
// gives the same text.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "serverlist/directory.h"

namespace velmor::serverlist {

inline constexpr std::int64_t kMaxLifetimeSeconds = 7 * 24 * 3600;
inline constexpr std::int64_t kClockSkewSeconds = 5 * 60;
inline constexpr std::size_t kMaxServers = 16;
inline constexpr std::size_t kMaxServerIDBytes = 64;
inline constexpr std::size_t kMaxProtocols = 3;
inline constexpr std::size_t kFingerprintBytes = 32;

// Checks a decoded directory at now (Unix seconds): lifetime and revision, currency, the server
// count, then each server in order, stopping at the first error.
core::Error validateDirectory(const Directory& directory, std::int64_t now_unix);

}  // namespace velmor::serverlist
