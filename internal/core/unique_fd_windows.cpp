#include "core/unique_fd.h"
#include "core/win32.h"

namespace velmor::core {

// What is held is a socket or another kernel handle (a file, a process, a device); Winsock
// refuses to close anything but a socket, and then it is an ordinary handle.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && ::closesocket(AsSocket(fd_)) != 0 && ::WSAGetLastError() == WSAENOTSOCK)
    ::CloseHandle(HandleFromFd(fd_));
  fd_ = fd;
}

}  // namespace velmor::core
