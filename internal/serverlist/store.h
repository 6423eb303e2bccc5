// The newest valid server directory this computer has seen, with the trust root it was checked
// against, kept in memory and in a cache file so that it survives restarts.
//
// The trust root is adopted from the first directory the coordination server sends over its
// pinned connection and never changes afterwards for the namespace (one deployment); peers can
// only hand over directories that verify against it. The held directory only moves forward.
//
// Concurrency: the engine task (server messages), the peer transport task (peer announcements)
// and state readers share one Store. Its lock is taken alone, never nested with another lock,
// and held for the whole of accept (including the file write) and Current. Returned values are
// copies.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "serverlist/directory.h"
#include "serverlist/envelope.h"

namespace velmor::serverlist {

// The cache file's name in the service's data directory.
inline constexpr std::string_view kCacheFileName = "server-directory.json";
// The largest cache file read.
inline constexpr std::size_t kMaxCacheBytes = 65536;

// A currently valid directory and a private copy of the envelope it came in.
struct CurrentDirectory {
  Directory directory;
  Envelope envelope;
};

class Store {
 public:
  // Use OpenStore.
  Store(std::string path, std::string ns) : path_(std::move(path)), namespace_(std::move(ns)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes a directory offered by the coordination server (from_server, with the trust root that
  // came with it) or by a peer (no trust root). Nothing changes on any error; the same revision
  // again changes nothing and writes nothing.
  core::Error accept(core::ByteView trust, std::chrono::system_clock::time_point now,
                     bool from_server, const Envelope& envelope);

  // The held directory when it is valid at now; nullopt when there is none, it has expired or it
  // is not issued yet.
  std::optional<CurrentDirectory> Current(std::chrono::system_clock::time_point now) const;

 private:
  friend core::Result<std::shared_ptr<Store>> OpenStore(const std::string& path,
                                                        const std::string& ns);

  core::Result<core::Bytes> chooseTrustRoot(core::ByteView offered, bool from_server) const;
  core::Error writeCache(core::ByteView trust, const Envelope& envelope) const;

  mutable std::mutex mu_;
  const std::string path_;       // empty: nothing is read or written
  const std::string namespace_;  // ties the cache to one deployment
  core::Bytes trust_;            // empty until known
  Envelope envelope_;            // empty until known
  Cursor cursor_;
};

// Opens the store backed by the cache file at path (empty: memory only) for the namespace. A
// missing cache or one written for another namespace gives an empty store; a damaged one fails.
core::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const std::string& ns);

}  // namespace velmor::serverlist
