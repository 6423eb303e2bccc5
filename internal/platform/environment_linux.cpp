#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"

namespace velmor::platform {

namespace {

constexpr const char* kDefaultProgramData = "/var/lib";

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string ProgramData() {
  const char* value = non_empty_env("ProgramData");
  return value ? value : kDefaultProgramData;
}

std::string OrvantisDirectory() { return ProgramData() + "/Orvantis"; }

std::string DataDirectory() { return OrvantisDirectory() + "/device"; }

std::string ComputerName() {
  if (const char* value = non_empty_env("COMPUTERNAME")) return value;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace velmor::platform
