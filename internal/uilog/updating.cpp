/*
 * Judges a running update by the age of the marker file's modification time.
 */
#include "uilog/updating.h"

#include "core/file.h"
#include "platform/environment.h"

namespace velmor::uilog {

std::string updateMarkerPath() { return platform::DataDirectory() + "/updating"; }

bool updatingAt(const std::string& path, std::chrono::system_clock::time_point now) {
  const auto modified = core::ModificationTime(path);
  // No time gives false; a future time gives a negative age, which stays below the limit.
  return modified && now - *modified < kUpdateMarkerFresh;
}

bool Updating() { return updatingAt(updateMarkerPath(), std::chrono::system_clock::now()); }

}  // namespace velmor::uilog
