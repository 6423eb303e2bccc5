/*
 * Linux versions of the socket setup calls. Socket creation and accept pass the flags directly, so
 * a descriptor is never briefly blocking or inheritable. The buffer calls try the forcing option
 * first and fall back to the ceiling-bound one.
 */
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/socket_setup.h"

namespace velmor::core {

UniqueFd OpenSocket(int family, int type, int protocol) {
  // Setting the flags atomically leaves no gap in which another thread's exec could inherit the
  // socket.
  return UniqueFd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
}

int AcceptSocket(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

long SendStream(int fd, const std::uint8_t* data, std::size_t size) {
  // With MSG_NOSIGNAL, a gone peer yields -1 with EPIPE instead of SIGPIPE.
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return Error::System("set non-blocking", errno);
  return {};
}

std::optional<int> UnsentBytes(int fd) {
  int queued = 0;
  // Any ioctl failure gives nullopt.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

Error SetSendBuffer(int fd, int bytes) {
  // When the forcing option is refused, its error is discarded; only a failure of the plain option
  // is reported.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
    return Error::System("setsockopt SO_SNDBUF", errno);
  return {};
}

Error SetReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
    return Error::System("setsockopt SO_RCVBUF", errno);
  return {};
}

void SetListenerAddressRules(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void SetKeepAlive(int fd, std::chrono::seconds every) {
  int one = 1;
  // The same value serves as idle time and interval; for 30s, probing starts after 30 seconds of
  // silence and repeats every 30 seconds. Failures are ignored.
  int secs = static_cast<int>(every.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace velmor::core
