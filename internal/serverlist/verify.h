// Checking a signed directory: sizes, the issuer's signature, the content rules and the rollback
// rule against the revision accepted before.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/bytes.h"
#include "core/result.h"
#include "serverlist/directory.h"
#include "serverlist/envelope.h"

namespace velmor::serverlist {

inline constexpr std::size_t kTrustRootBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kMaxPayloadBytes = 32768;

struct Verified {
  Directory directory;
  Cursor cursor;
};

// Verifies envelope against the trust root at now, refusing any revision older than previous or
// different from it at the same version. A zero previous cursor accepts any revision.
core::Result<Verified> Verify(const Envelope& envelope, core::ByteView trust,
                              const Cursor& previous, std::chrono::system_clock::time_point now);

// The same at a time given in Unix seconds, which also reaches times that the clock type cannot
// hold (a cached directory is checked at its own issue time).
core::Result<Verified> verifyAt(const Envelope& envelope, core::ByteView trust,
                                const Cursor& previous, std::int64_t now_unix);

// Whole Unix seconds of a clock reading, rounded down.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t);

}  // namespace velmor::serverlist
