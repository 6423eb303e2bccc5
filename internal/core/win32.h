// What every Windows form needs: the system headers in the order they must come (Winsock before
// windows.h), text between the program's UTF-8 and the system's UTF-16, system errors as values,
// and kernel handles held in the int that core::UniqueFd owns. Included only by *_windows.cpp
// files.
#pragma once

#include "core/socket_api.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::core {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// "<what>: <the system's message for code>", of kind system. code() is the errno value that
// stands for the Windows error where one does (ERROR_FILE_NOT_FOUND is ENOENT, ERROR_ACCESS_DENIED
// is EACCES, ...), so that portable callers recognise it; otherwise it is EIO.
Error WindowsError(std::string_view what, unsigned long code);
// WindowsError with the calling thread's GetLastError().
Error LastWindowsError(std::string_view what);
// The errno value that stands for a Windows error code (EIO for codes without one).
int ErrnoFromWindowsError(unsigned long code);

// A kernel handle kept in an int (64-bit Windows handles carry 32 significant bits and
// INVALID_HANDLE_VALUE is -1), and back.
inline int FdFromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE HandleFromFd(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

}  // namespace velmor::core
