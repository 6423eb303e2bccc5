/*
 * Checks a stored installer on Linux: the file is opened without following a link at its own name,
 * and its type, size and bytes all come from that one descriptor, so the bytes hashed belong to
 * the file whose size was checked.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"
#include "updater/errors.h"
#include "updater/installer_file.h"

namespace velmor::updater {
namespace {

// Up to limit + 1 bytes of fd, so that a longer file shows.
core::Result<core::Bytes> readUpTo(int fd, const std::string& path, std::size_t limit) {
  // One byte more than expected is read: with Size 2048 the buffer holds 2049, so a file that grew
  // after fstat returns 2049 bytes and fails digestMatches on length.
  core::Bytes out(limit + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::System("read " + path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

core::Error verifyInstallerFile(const std::string& path, const Manifest& manifest) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return core::Error::System("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Error::System("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return core::Error::New("installer " + path + ": not a regular file");
  // A negative Size is refused here, before the cast below would turn it into a huge limit.
  if (manifest.Size < 0 || st.st_size != manifest.Size) return ErrUpdateHashMismatch();
  auto body = readUpTo(fd.get(), path, static_cast<std::size_t>(manifest.Size));
  if (!body) return body.error();
  if (!digestMatches(*body, manifest)) return ErrUpdateHashMismatch();
  return {};
}

}  // namespace velmor::updater
