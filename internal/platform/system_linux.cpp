/*
 * Finds a system tool by testing each fixed directory in order for an executable of that name,
 * falling back to the /usr/sbin path.
 */
#include <unistd.h>

#include <array>
#include <string>

#include "platform/system.h"

namespace velmor::platform {

namespace {
constexpr std::array<const char*, 4> kSystemDirectories = {"/usr/sbin", "/usr/bin", "/sbin",
                                                           "/bin"};
}  // namespace

std::string System(std::string_view name) {
  for (const char* dir : kSystemDirectories) {
    std::string path = std::string(dir) + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string(kSystemDirectories.front()) + "/" + std::string(name);
}

}  // namespace velmor::platform
