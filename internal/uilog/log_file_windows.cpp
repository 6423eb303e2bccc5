#include "core/win32.h"
#include "uilog/log_file.h"

namespace velmor::uilog {

namespace {

// Only a plain file on a disk: a link planted under the log's name is opened as the link
// itself (and then refused), and a directory or a device is refused too.
bool plainFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

core::UniqueFd openLogFile(const std::string& path) {
  // Append rights alone make every write land at the end, as O_APPEND does; other writers may
  // share the file, and a rotation by another process may rename it while it is open. The file
  // takes the access rule of its directory, and the handle is not inherited.
  HANDLE h =
      ::CreateFileW(core::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  core::UniqueFd fd(core::FdFromHandle(h));
  if (!plainFile(h)) return {};
  return fd;
}

void appendLine(const core::UniqueFd& fd, std::string_view line) {
  DWORD written = 0;
  ::WriteFile(core::HandleFromFd(fd.get()), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
}

}  // namespace velmor::uilog
