// Loading the cache file when the engine starts.
#include <cerrno>

#include "core/file.h"
#include "core/json.h"
#include "serverlist/cache_file.h"
#include "serverlist/cached_directory.h"
#include "serverlist/store.h"
#include "serverlist/verify.h"

namespace velmor::serverlist {

core::Result<std::optional<LoadedCache>> loadCache(std::string_view data, const std::string& ns) {
  if (data.size() > kMaxCacheBytes) return core::Error::New("cached directory too large");
  CachedDirectory cached;
  if (core::json::Decode(data, cached)) return core::Error::New("invalid cached directory");
  // A cache of another deployment is left for the next accepted directory to overwrite.
  if (cached.Namespace != ns) return std::optional<LoadedCache>();

  Directory directory;
  if (core::json::Decode(core::as_text(cached.Envelope.Payload), directory)) {
    return core::Error::New("invalid cached payload");
  }
  // Checked at its own issue time, so that a directory that expired while the service was
  // stopped still loads; Current then simply reports none until a newer one arrives.
  auto verified = verifyAt(cached.Envelope, cached.Trust, Cursor{}, directory.IssuedAt);
  if (!verified) return verified.error();
  return std::optional<LoadedCache>(
      LoadedCache{std::move(cached.Trust), std::move(cached.Envelope), verified->cursor});
}

core::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const std::string& ns) {
  auto store = std::make_shared<Store>(path, ns);
  if (path.empty()) return store;

  auto data = core::ReadFile(path, kMaxCacheBytes);
  if (!data) {
    if (data.error().has_code(ENOENT)) return store;
    if (data.error().is(core::ErrFileTooLarge())) {
      return core::Error::New("cached directory too large");
    }
    return data.error();
  }
  auto loaded = loadCache(core::as_text(*data), ns);
  if (!loaded) return loaded.error();
  if (*loaded) {
    store->trust_ = std::move((*loaded)->trust);
    store->envelope_ = std::move((*loaded)->envelope);
    store->cursor_ = (*loaded)->cursor;
  }
  return store;
}

}  // namespace velmor::serverlist
