#include "uilog/updating.h"

#include <sys/stat.h>

#include "platform/environment.h"

namespace velmor::uilog {

std::string updateMarkerPath() { return platform::DataDirectory() + "/updating"; }

bool updatingAt(const std::string& path, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return now - modified < kUpdateMarkerFresh;
}

bool Updating() { return updatingAt(updateMarkerPath(), std::chrono::system_clock::now()); }

}  // namespace velmor::uilog
