/*
 * Implements the Windows helpers declared in win32.h. Widen and Narrow each make two conversion
 * calls, one to size the output and one to fill it. WindowsError takes the system's English
 * message text for a code, pairs it with the errno value from ErrnoFromWindowsError, and builds a
 * portable system error. LastWindowsError applies WindowsError to the calling thread's last error.
 */
#include "core/win32.h"

#include <cerrno>

namespace velmor::core {

std::wstring Widen(std::string_view utf8) {
  // Empty input returns at once, so no conversion call is made with a length of zero.
  if (utf8.empty()) return {};
  // With a null output buffer the call only counts the UTF-16 units needed. Because the length is
  // given explicitly, the count has no terminator and the string holds exactly n units.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // This is the same two-pass pattern as Widen, counting UTF-8 bytes first and then filling
  // exactly that many.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

int ErrnoFromWindowsError(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_TIMEOUT:
    // WAIT_TIMEOUT is a wait-function result rather than an ERROR_ code, and it is mapped here as
    // a timeout too.
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_CRC:
    case ERROR_INVALID_DATA:
      return EBADMSG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    default:
      return EIO;
  }
}

Error WindowsError(std::string_view what, unsigned long code) {
  wchar_t* message = nullptr;
  // ALLOCATE_BUFFER makes the system allocate message, which is why it is released with LocalFree
  // below. n is its length in characters.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (n > 0 && message) text = Narrow(std::wstring_view(message, n));
  if (message) ::LocalFree(message);
  // System messages end in a full stop and a line break; for example, "Access is denied.\r\n"
  // becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // When no message is found, or only trimmed characters remain, the text falls back to the
  // number, for example "Windows error 5".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return Error::SystemText(what, ErrnoFromWindowsError(code), text);
}

Error LastWindowsError(std::string_view what) { return WindowsError(what, ::GetLastError()); }

}  // namespace velmor::core
