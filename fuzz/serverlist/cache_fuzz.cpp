// Cache file contents as the store reads them at start. Whatever loads must verify again at its
// own cursor and load again, to the same state, after being written back out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "serverlist/cache_file.h"
#include "serverlist/cached_directory.h"
#include "serverlist/verify.h"

namespace {

using namespace velmor;

const std::string kNamespace = "fuzz-namespace";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = serverlist::loadCache(text, kNamespace);
  if (!loaded || !*loaded) return 0;
  const auto& cache = **loaded;

  serverlist::Directory directory;
  if (core::json::Decode(core::as_text(cache.envelope.Payload), directory)) std::abort();
  if (!serverlist::verifyAt(cache.envelope, cache.trust, cache.cursor, directory.IssuedAt)) {
    std::abort();
  }
  std::string rewritten =
      core::json::Encode(serverlist::CachedDirectory{kNamespace, cache.trust, cache.envelope});
  auto again = serverlist::loadCache(rewritten, kNamespace);
  if (!again || !*again || (*again)->cursor != cache.cursor ||
      (*again)->envelope != cache.envelope || (*again)->trust != cache.trust) {
    std::abort();
  }
  return 0;
}
