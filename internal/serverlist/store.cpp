// Taking new directories into the store, and answering which one is current.
#include "serverlist/store.h"

#include <algorithm>

#include "core/file.h"
#include "core/json.h"
#include "serverlist/cached_directory.h"
#include "serverlist/verify.h"

namespace velmor::serverlist {
namespace {

constexpr mode_t kCacheDirectoryMode = 0700;
constexpr mode_t kCacheFileMode = 0600;
constexpr std::string_view kCacheTempPrefix = "server-directory-";

}  // namespace

// Trust on first use: only the coordination server, reached over the pinned connection, may
// introduce the root; after that it is fixed and peers' directories are checked against it.
core::Result<core::Bytes> Store::chooseTrustRoot(core::ByteView offered, bool from_server) const {
  if (!trust_.empty()) {
    bool differs = !std::equal(offered.begin(), offered.end(), trust_.begin(), trust_.end());
    if (from_server && differs) return core::Error::New("directory trust root changed");
    return trust_;
  }
  if (!from_server) return core::Error::New("no trusted directory issuer");
  return core::Bytes(offered.begin(), offered.end());
}

core::Error Store::writeCache(core::ByteView trust, const Envelope& envelope) const {
  CachedDirectory record{namespace_, core::Bytes(trust.begin(), trust.end()), envelope};
  std::string encoded = core::json::Encode(record);
  if (path_.empty()) return {};
  if (auto e = core::MakeDirectories(core::DirName(path_), kCacheDirectoryMode)) return e;
  return core::WriteFileAtomic(path_, core::as_bytes(encoded), kCacheFileMode, kCacheTempPrefix);
}

// Runs on the engine task or the peer transport task; holds the store lock throughout.
core::Error Store::accept(core::ByteView trust, std::chrono::system_clock::time_point now,
                          bool from_server, const Envelope& envelope) {
  std::lock_guard lock(mu_);
  auto root = chooseTrustRoot(trust, from_server);
  if (!root) return root.error();
  if (root->size() != kTrustRootBytes) return core::Error::New("invalid directory trust root");

  auto verified = Verify(envelope, *root, cursor_, now);
  if (!verified) return verified.error();
  if (verified->cursor == cursor_) return {};

  if (auto e = writeCache(*root, envelope)) return e;
  trust_ = std::move(*root);
  envelope_ = envelope;
  cursor_ = verified->cursor;
  return {};
}

// Runs on any reader's task; holds the store lock throughout.
std::optional<CurrentDirectory> Store::Current(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto verified = Verify(envelope_, trust_, cursor_, now);
  if (!verified) return std::nullopt;
  return CurrentDirectory{std::move(verified->directory), envelope_};
}

}  // namespace velmor::serverlist
