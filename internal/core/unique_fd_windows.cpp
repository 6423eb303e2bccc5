#include "core/unique_fd.h"
#include "core/win32.h"

namespace velmor::core {

// What is held is a socket or another kernel handle (a file, a process, a device); Winsock
// refuses to close anything but a socket, and then it is an ordinary handle. A program that never
// started Winsock (it links no socket code) has no sockets: Winsock then refuses every handle.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && ::closesocket(AsSocket(fd_)) != 0) {
    const int code = ::WSAGetLastError();
    if (code == WSAENOTSOCK || code == WSANOTINITIALISED) ::CloseHandle(HandleFromFd(fd_));
  }
  fd_ = fd;
}

}  // namespace velmor::core
