#include "updater/installer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/crypto.h"
#include "core/file.h"
#include "core/unique_fd.h"
#include "platform/lock_data.h"
#include "platform/trusted_path.h"
#include "updater/check.h"
#include "updater/errors.h"

namespace velmor::updater {
namespace {

constexpr mode_t kDirectoryMode = 0700;
// The installer is started as a program.
constexpr mode_t kInstallerMode = 0700;

// Up to limit + 1 bytes of fd, so that a longer file shows.
core::Result<core::Bytes> readUpTo(int fd, const std::string& path, std::size_t limit) {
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

// The deepest directory of dir's path that exists already: the folders below it are created by
// root, so it must be one that no other user can change (no link of theirs leads the creation
// elsewhere).
std::string existingAncestor(const std::string& dir) {
  std::filesystem::path p(dir);
  std::error_code ec;
  while (p.has_relative_path() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
    p = p.parent_path();
  return p.string();
}

}  // namespace

bool digestMatches(core::ByteView body, const Manifest& manifest) {
  if (body.size() != static_cast<std::uint64_t>(manifest.Size)) return false;
  auto want = core::hex_decode(manifest.SHA256);
  return want && core::constant_time_equal(core::sha256(body), *want);
}

core::Error verifyInstallerFile(const std::string& path, const Manifest& manifest) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return core::Error::System("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Error::System("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return core::Error::New("installer " + path + ": not a regular file");
  if (manifest.Size < 0 || st.st_size != manifest.Size) return ErrUpdateHashMismatch();
  auto body = readUpTo(fd.get(), path, static_cast<std::size_t>(manifest.Size));
  if (!body) return body.error();
  if (!digestMatches(*body, manifest)) return ErrUpdateHashMismatch();
  return {};
}

core::Result<std::string> storeInstaller(core::ByteView body, const Manifest& manifest) {
  const std::string dir = downloadDirectory();
  if (auto err = platform::CheckTrustedPath(existingAncestor(dir)))
    return core::Error::Wrap("download directory", err);
  if (auto err = core::MakeDirectories(dir, kDirectoryMode)) return err;
  if (auto err = platform::CheckTrustedPath(dir))
    return core::Error::Wrap("download directory", err);
  if (auto err = platform::LockData(dir)) return err;
  const std::string path = dir + "/" + installerName(manifest.Version);
  if (auto err = core::WriteFileAtomic(path, body, kInstallerMode, "download-")) return err;
  if (auto err = verifyInstallerFile(path, manifest)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return err;
  }
  return path;
}

}  // namespace velmor::updater
