// Whether this process can reach a display at all; without one the toolkit would end the
// process at once instead of reporting anything.
#pragma once

#include <cstdlib>

namespace velmor::winui {

inline bool displayReachable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace velmor::winui
