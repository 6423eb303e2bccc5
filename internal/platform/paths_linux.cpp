/*
 * Finds the service's directories on Linux from the ProgramData environment value, read at each
 * call with /var/lib as the fallback, and creates a directory with its missing parents, the
 * parents first.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace velmor::platform {

namespace {
constexpr const char* kDefaultProgramData = "/var/lib";
}  // namespace

std::string ProgramData() {
  const char* value = std::getenv("ProgramData");
  if (value == nullptr || *value == '\0') return kDefaultProgramData;
  return value;
}

std::string OrvantisDirectory() { return ProgramData() + "/Orvantis"; }

std::string DataDirectory() { return OrvantisDirectory() + "/device"; }

core::Error MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Error::System("mkdir " + dir, ENOTDIR);
  }
  // Trailing slashes are skipped first: for "/a/b/" the parent is "/a". A slash only at index 0,
  // or no slash at all, means no parent is created.
  auto slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirectories(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return core::Error::System("mkdir " + dir, errno);
  // A racing creator may have made it; it must still be a directory.
  if (::stat(dir.c_str(), &st) != 0) return core::Error::System("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return core::Error::System("mkdir " + dir, ENOTDIR);
  return {};
}

}  // namespace velmor::platform
