// Reading the cache file's contents back into the store's state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "serverlist/directory.h"
#include "serverlist/envelope.h"

namespace velmor::serverlist {

struct LoadedCache {
  core::Bytes trust;
  Envelope envelope;
  Cursor cursor;
};

// Decodes and verifies cached contents for the namespace ns. nullopt: the cache belongs to
// another namespace and is to be ignored. A damaged cache fails with the text of the damage.
core::Result<std::optional<LoadedCache>> loadCache(std::string_view data, const std::string& ns);

}  // namespace velmor::serverlist
