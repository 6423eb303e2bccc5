/*
 * Checks the settings file with lstat so that a link is seen as a link. An owner of uid 0 or this
 * process's effective uid passes, and any group or other write bit fails the file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/settings_file.h"

namespace velmor::settings {

core::Result<bool> trustedSettingsFile(const std::string& path) {
  using core::Error;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::System("stat " + path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Error::New("unexpected link");
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return Error::New("not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error::New("writable by other users");
  return true;
}

}  // namespace velmor::settings
