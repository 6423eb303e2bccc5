/*
 * Resolves the directories and the computer name on Linux from environment variables, with fixed
 * or system fallbacks; each call reads the environment afresh, so SetProgramData changes every
 * later result.
 */
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"

namespace velmor::platform {

namespace {

constexpr const char* kDefaultProgramData = "/var/lib";

// Unset and empty both give null, so each caller falls through to its fallback alike.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string ProgramData() {
  const char* value = non_empty_env("ProgramData");
  return value ? value : kDefaultProgramData;
}

void SetProgramData(const std::string& root) { ::setenv("ProgramData", root.c_str(), 1); }

std::string OrvantisDirectory() { return ProgramData() + "/Orvantis"; }

std::string DataDirectory() { return OrvantisDirectory() + "/device"; }

std::string LocalAppData() {
  if (const char* value = non_empty_env("LOCALAPPDATA")) return value;
  if (const char* value = non_empty_env("XDG_STATE_HOME")) return value;
  if (const char* home = non_empty_env("HOME")) return std::string(home) + "/.local/state";
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // If the lookup fails or needs more than the 4096-byte buffer, the result is "/.local/state" at
  // the root.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return std::string(found->pw_dir) + "/.local/state";
  return "/.local/state";
}

std::string ComputerName() {
  if (const char* value = non_empty_env("COMPUTERNAME")) return value;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer keeps the zeroed last byte as terminator even for a truncated
  // name.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace velmor::platform
