#include "platform/lock_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace velmor::platform {

namespace {

using core::Error;
using core::UniqueFd;

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

Error link_error(const std::string& path) {
  return Error::New("unexpected link in private data: " + path);
}

// The names in the directory open at fd, in lexical (byte) order.
core::Result<std::vector<std::string>> list_names(int fd, const std::string& path) {
  int copy = ::dup(fd);
  if (copy < 0) return Error::System("open " + path, errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int code = errno;
    ::close(copy);
    return Error::System("open " + path, code);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) return Error::System("readdirent " + path, code);
  std::sort(names.begin(), names.end());
  return names;
}

// Every step is made relative to the already opened parent and never follows a link, so an
// entry swapped for a link during the walk is refused rather than followed.
Error lock_tree(int dir_fd, const std::string& path) {
  auto names = list_names(dir_fd, path);
  if (!names) return names.error();
  for (const auto& name : *names) {
    std::string child = path + "/" + name;
    // The service writes its files while the walk runs: a temporary file that was renamed or
    // removed since the listing is gone, not a failure.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error::System("lstat " + child, errno);
    }
    if (S_ISLNK(st.st_mode)) return link_error(child);
    if (!S_ISDIR(st.st_mode)) {
      if (::fchmodat(dir_fd, name.c_str(), kPrivateFileMode, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Error::System("chmod " + child, errno);
      }
      continue;
    }
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno == ELOOP) return link_error(child);
      if (errno == ENOENT) continue;
      return Error::System("open " + child, errno);
    }
    if (::fchmod(sub.get(), kPrivateDirectoryMode) != 0)
      return Error::System("chmod " + child, errno);
    if (auto err = lock_tree(sub.get(), child)) return err;
  }
  return {};
}

}  // namespace

Error LockData(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::System("lstat " + dir, errno);
  if (S_ISLNK(st.st_mode)) return link_error(dir);
  if (!S_ISDIR(st.st_mode)) {
    if (::fchmodat(AT_FDCWD, dir.c_str(), kPrivateFileMode, AT_SYMLINK_NOFOLLOW) != 0)
      return Error::System("chmod " + dir, errno);
    return {};
  }
  UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    if (errno == ELOOP) return link_error(dir);
    return Error::System("open " + dir, errno);
  }
  if (::fchmod(root.get(), kPrivateDirectoryMode) != 0) return Error::System("chmod " + dir, errno);
  return lock_tree(root.get(), dir);
}

}  // namespace velmor::platform
