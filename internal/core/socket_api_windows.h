// Winsock in the shape of the BSD socket API. The calls below take the POSIX parameter types
// (void* buffers, size_t lengths, int descriptors) and, when they fail, leave the reason in errno
// as the BSD calls do, so that code written against the BSD API runs unchanged: it checks errno
// for EAGAIN, EINTR, EINPROGRESS and the rest. A socket is held in an int: 64-bit Windows keeps
// 32 significant bits in every handle it gives out, so the value survives the trip.
//
// Include core/socket_api.h, never this file.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

using nfds_t = unsigned long;
using in_addr_t = std::uint32_t;

#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif

namespace velmor::core {

// The errno value that stands for a Winsock error code (EIO for codes without one).
int ErrnoFromSocketError(int wsaError);

// errno from the calling thread's last Winsock error; returns `result` for the caller's return.
template <typename T>
T SocketFailed(T result) {
  errno = ErrnoFromSocketError(::WSAGetLastError());
  return result;
}

inline SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }

}  // namespace velmor::core

inline ssize_t recv(int fd, void* buf, std::size_t len, int flags) {
  int n = ::recv(velmor::core::AsSocket(fd), static_cast<char*>(buf), static_cast<int>(len), flags);
  return n == SOCKET_ERROR ? velmor::core::SocketFailed<ssize_t>(-1) : n;
}

inline ssize_t send(int fd, const void* buf, std::size_t len, int flags) {
  int n = ::send(velmor::core::AsSocket(fd), static_cast<const char*>(buf), static_cast<int>(len),
                 flags);
  return n == SOCKET_ERROR ? velmor::core::SocketFailed<ssize_t>(-1) : n;
}

inline ssize_t recvfrom(int fd, void* buf, std::size_t len, int flags, sockaddr* from,
                        socklen_t* fromLen) {
  int n = ::recvfrom(velmor::core::AsSocket(fd), static_cast<char*>(buf), static_cast<int>(len),
                     flags, from, fromLen);
  return n == SOCKET_ERROR ? velmor::core::SocketFailed<ssize_t>(-1) : n;
}

inline ssize_t sendto(int fd, const void* buf, std::size_t len, int flags, const sockaddr* to,
                      socklen_t toLen) {
  int n = ::sendto(velmor::core::AsSocket(fd), static_cast<const char*>(buf), static_cast<int>(len),
                   flags, to, toLen);
  return n == SOCKET_ERROR ? velmor::core::SocketFailed<ssize_t>(-1) : n;
}

// SO_ERROR reads back as the errno value too (Winsock holds a WSA code there).
inline int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
  int rc = ::getsockopt(velmor::core::AsSocket(fd), level, name, static_cast<char*>(value), len);
  if (rc == SOCKET_ERROR) return velmor::core::SocketFailed(-1);
  if (level == SOL_SOCKET && name == SO_ERROR && *len == sizeof(int)) {
    int* code = static_cast<int*>(value);
    if (*code != 0) *code = velmor::core::ErrnoFromSocketError(*code);
  }
  return 0;
}

inline int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  int rc =
      ::setsockopt(velmor::core::AsSocket(fd), level, name, static_cast<const char*>(value), len);
  return rc == SOCKET_ERROR ? velmor::core::SocketFailed(-1) : 0;
}

// A non-blocking connect that has started reports EINPROGRESS, as on Linux (Winsock says
// WSAEWOULDBLOCK).
inline int connect(int fd, const sockaddr* to, socklen_t len) {
  if (::connect(velmor::core::AsSocket(fd), to, len) != SOCKET_ERROR) return 0;
  int wsa = ::WSAGetLastError();
  errno = wsa == WSAEWOULDBLOCK ? EINPROGRESS : velmor::core::ErrnoFromSocketError(wsa);
  return -1;
}

inline int bind(int fd, const sockaddr* at, socklen_t len) {
  return ::bind(velmor::core::AsSocket(fd), at, len) == SOCKET_ERROR
             ? velmor::core::SocketFailed(-1)
             : 0;
}

inline int listen(int fd, int backlog) {
  return ::listen(velmor::core::AsSocket(fd), backlog) == SOCKET_ERROR
             ? velmor::core::SocketFailed(-1)
             : 0;
}

inline int shutdown(int fd, int how) {
  return ::shutdown(velmor::core::AsSocket(fd), how) == SOCKET_ERROR
             ? velmor::core::SocketFailed(-1)
             : 0;
}

inline int getsockname(int fd, sockaddr* at, socklen_t* len) {
  return ::getsockname(velmor::core::AsSocket(fd), at, len) == SOCKET_ERROR
             ? velmor::core::SocketFailed(-1)
             : 0;
}

inline int getpeername(int fd, sockaddr* at, socklen_t* len) {
  return ::getpeername(velmor::core::AsSocket(fd), at, len) == SOCKET_ERROR
             ? velmor::core::SocketFailed(-1)
             : 0;
}

// Winsock's poll. Only sockets can be polled; everything this program waits on beside its
// sockets (core::Wake) is one.
inline int poll(pollfd* fds, nfds_t count, int timeoutMs) {
  int rc = ::WSAPoll(fds, count, timeoutMs);
  return rc == SOCKET_ERROR ? velmor::core::SocketFailed(-1) : rc;
}
