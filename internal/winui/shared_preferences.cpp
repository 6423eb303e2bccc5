/*
 * Tracks the preferences file's modification time; a failed read of the time counts as no change
 * and leaves the remembered time as it was.
 */
#include "winui/shared_preferences.h"

#include <system_error>

namespace velmor::winui {

void SharedPreferences::markPreferencesSaved() {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path_, ec);
  if (!ec) modified_ = t;
}

bool SharedPreferences::changedByAnotherWriter() {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path_, ec);
  if (ec || t <= modified_) return false;
  modified_ = t;
  return true;
}

}  // namespace velmor::winui
