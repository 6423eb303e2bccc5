/*
 * Reads only the auto-update flag from the preferences file, treating a missing file as enabled
 * and every other failure as disabled.
 */
#include "updater/enabled.h"

#include <cerrno>
#include <tuple>
#include <type_traits>

#include "core/file.h"
#include "core/json.h"
#include "settings/preferences.h"

namespace velmor::updater {
namespace {

constexpr std::size_t kMaxPreferencesBytes = 1u << 20;

struct AutoUpdateSetting {
  bool DisableAutoUpdate = false;
};

constexpr auto json_fields(std::type_identity<AutoUpdateSetting>) {
  return std::tuple{core::json::field("DisableAutoUpdate", &AutoUpdateSetting::DisableAutoUpdate)};
}

}  // namespace

bool enabled() {
  auto data = core::ReadFile(settings::prefPath(), kMaxPreferencesBytes);
  // Only a missing file (ENOENT) yields true; any other read error yields false.
  if (!data) return data.error().has_code(ENOENT);
  AutoUpdateSetting setting;
  // A non-empty result of Decode is its error, so an undecodable file also disables updates.
  if (data->empty() || core::json::Decode(core::as_text(*data), setting)) return false;
  return !setting.DisableAutoUpdate;
}

}  // namespace velmor::updater
