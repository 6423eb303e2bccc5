/*
 * Writes files atomically on Linux by filling a uniquely named temporary file beside the target,
 * syncing it and renaming it into place, and also creates directories, tests paths and reads whole
 * files under a size cap. TempFile ties the temporary name to scope, so every early return unlinks
 * it, and keep() is called only after the rename succeeds. SyncDirectory runs last so that the new
 * directory entry itself reaches the disk.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <type_traits>

#include "core/file.h"
#include "core/unique_fd.h"

namespace velmor::core {

// FileMode values go straight to fchmod and mkdir, so the two types must match.
static_assert(std::is_same_v<FileMode, mode_t>, "FileMode is the system's mode_t");

namespace {

// Removes the temporary file unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Loops because write may store fewer bytes than asked. EINTR retries, and a zero-byte write ends
// with ErrShortWrite instead of looping forever.
Error write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("write", errno);
    if (n == 0) return ErrShortWrite();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// rename replaces an existing target in one step, while renameat2 with RENAME_NOREPLACE fails with
// EEXIST when the target exists.
Error move_into_place(const std::string& from, const std::string& to, Replace how) {
  if (how == Replace::replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::System("rename " + to, errno);
    return {};
  }
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Error::System("move " + to, errno);
  return {};
}

}  // namespace

Error SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::System("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return Error::System("sync " + dir, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, ByteView data, FileMode mode,
                      std::string_view temp_prefix, Replace how) {
  std::string dir = DirName(path);
  std::string pattern = dir + "/" + std::string(temp_prefix) + "XXXXXX";
  // mkostemp overwrites the XXXXXX in pattern in place, so afterwards pattern holds the real name
  // that TempFile takes. The file is created with mode 0600, which fchmod then changes to mode.
  int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0) return Error::System("create temporary file in " + dir, errno);
  UniqueFd fd(raw);
  TempFile temp(pattern);
  if (::fchmod(fd.get(), mode) != 0) return Error::System("chmod " + temp.path(), errno);
  if (auto e = write_all(fd.get(), data)) return Error::Wrap("write " + temp.path(), e);
  // Syncing the data before the rename keeps the target name from ever pointing at an incomplete
  // file after a crash.
  if (::fsync(fd.get()) != 0) return Error::System("sync " + temp.path(), errno);
  // release() hands the descriptor over, so a close error is reported here and UniqueFd does not
  // close it again.
  if (::close(fd.release()) != 0) return Error::System("close " + temp.path(), errno);
  if (auto e = move_into_place(temp.path(), path, how)) return e;
  temp.keep();
  // The file is already in place by this step, so an error from the directory sync is returned
  // although the target holds the new data.
  return SyncDirectory(dir);
}

Error MakeDirectory(const std::string& path, FileMode mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Error::System("mkdir " + path, errno);
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::chrono::system_clock::time_point> ModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Error MakeDirectories(const std::string& path, FileMode mode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  // Each prefix ending before a slash, then the whole path; mkdir of an existing directory is
  // the common case and costs one failed call.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    // Example "/a//b/" gives the prefixes "/a", "/a/" (skipped, ends in '/'), "/a//b" and finally
    // "/a//b/" (skipped). Starting the search at 1 keeps a leading slash from yielding an empty
    // prefix.
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      // EEXIST is accepted only when stat confirms a directory; an existing file is reported as
      // ENOTDIR.
      if (err != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error::System("mkdir " + part, err == EEXIST ? ENOTDIR : err);
    }
    if (end == std::string::npos) return {};
  }
}

Result<Bytes> ReadFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::System("open " + path, errno);
  struct stat st {};
  // fstat checks the file already opened, so the type test and the reads see the same file. FIFOs,
  // devices and directories are refused.
  if (::fstat(fd.get(), &st) != 0) return Error::System("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("read " + path, errno);
    if (n == 0) return out;
    // The cap is checked before appending. With limit 100000, reads of 65536 and 65536 make
    // 131072, which fails, while a file of exactly limit bytes is returned.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return Error::Wrap("read " + path, ErrFileTooLarge());
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace velmor::core
