#include <algorithm>

#include "core/unique_fd.h"
#include "core/win32.h"
#include "updater/errors.h"
#include "updater/installer_file.h"

namespace velmor::updater {
namespace {

// Up to limit + 1 bytes of the file, so that a longer file shows.
core::Result<core::Bytes> readUpTo(HANDLE h, const std::string& path, std::size_t limit) {
  core::Bytes out(limit + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(h, out.data() + got, chunk, &n, nullptr))
      return core::LastWindowsError("read " + path);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

bool plainFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

core::Error verifyInstallerFile(const std::string& path, const Manifest& manifest) {
  // Opened as itself (a link is not followed) and shared for reading only, so that nobody
  // writes to it while it is read.
  HANDLE h = ::CreateFileW(
      core::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::LastWindowsError("open " + path);
  core::UniqueFd fd(core::FdFromHandle(h));
  if (!plainFile(h)) return core::Error::New("installer " + path + ": not a regular file");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return core::LastWindowsError("stat " + path);
  if (manifest.Size < 0 || size.QuadPart != manifest.Size) return ErrUpdateHashMismatch();
  auto body = readUpTo(h, path, static_cast<std::size_t>(manifest.Size));
  if (!body) return body.error();
  if (!digestMatches(*body, manifest)) return ErrUpdateHashMismatch();
  return {};
}

}  // namespace velmor::updater
