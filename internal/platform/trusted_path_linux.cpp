#include "platform/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace velmor::platform {
namespace {

using core::Error;

Error untrusted(const std::string& path, const std::string& why) {
  return Error::New("untrusted path " + path + ": " + why);
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

struct Step {
  std::string path;
  struct stat st {};
};

// One directory above the target. A sticky one lets other users remove only their own entries,
// so it may be open to them when what follows is ours; not when it holds the target file itself,
// where another user could place a link to someone else's file under the target's name.
Error checkDirectory(const Step& dir, bool holdsTargetFile) {
  if (!S_ISDIR(dir.st.st_mode)) return untrusted(dir.path, "not a directory");
  if (!trustedOwner(dir.st.st_uid))
    return untrusted(dir.path, "owned by user " + std::to_string(dir.st.st_uid));
  const bool othersWrite = (dir.st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = (dir.st.st_mode & S_ISVTX) != 0;
  if (othersWrite && (!sticky || holdsTargetFile))
    return untrusted(dir.path, "writable by other users");
  return {};
}

Error checkTarget(const Step& target) {
  if (!trustedOwner(target.st.st_uid))
    return untrusted(target.path, "owned by user " + std::to_string(target.st.st_uid));
  if ((target.st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return untrusted(target.path, "writable by other users");
  return {};
}

}  // namespace

Error CheckTrustedPath(const std::string& path) {
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (!normal.is_absolute()) return untrusted(path, "not an absolute path");
  std::vector<Step> steps;
  std::filesystem::path walked;
  for (const auto& part : normal) {
    if (part.empty()) continue;  // a trailing separator
    walked /= part;
    Step s{walked.string()};
    if (::lstat(s.path.c_str(), &s.st) != 0) return Error::System("lstat " + s.path, errno);
    // Nothing below a link is looked at: it would be what the link leads to.
    if (S_ISLNK(s.st.st_mode)) return untrusted(s.path, "a symbolic link");
    steps.push_back(std::move(s));
  }
  const bool targetIsFile = !S_ISDIR(steps.back().st.st_mode);
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    if (auto err = checkDirectory(steps[i], targetIsFile && i + 2 == steps.size())) return err;
  }
  return checkTarget(steps.back());
}

}  // namespace velmor::platform
