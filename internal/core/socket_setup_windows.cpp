#include "core/win32.h"

#include <mstcpip.h>

#include <cerrno>
#include <mutex>

#include "core/socket_setup.h"

// Not in every MinGW's headers: the control that stops ICMP errors from failing the next receive.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace velmor::core {

namespace {

// Winsock works only after WSAStartup, once per process; it stays up until the process ends.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Started before main as well, for the calls that need no socket first (name lookup).
[[maybe_unused]] const bool winsockStarted = (startWinsock(), true);

Error setBlocking(int fd, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  if (::ioctlsocket(AsSocket(fd), FIONBIO, &nonBlocking) != 0)
    return Error::System("set non-blocking", ErrnoFromSocketError(::WSAGetLastError()));
  return {};
}

}  // namespace

int ErrnoFromSocketError(int wsaError) {
  switch (wsaError) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINTR:
      return EINTR;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAEBADF:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEDESTADDRREQ:
      return EDESTADDRREQ;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTOTYPE:
      return EPROTOTYPE;
    case WSAENOPROTOOPT:
      return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEHOSTDOWN:
      return EHOSTUNREACH;
    case WSANOTINITIALISED:
      return ENETDOWN;
    default:
      return EIO;
  }
}

UniqueFd OpenSocket(int family, int type, int protocol) {
  startWinsock();
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    errno = ErrnoFromSocketError(::WSAGetLastError());
    return UniqueFd();
  }
  UniqueFd fd(static_cast<int>(s));
  if (setBlocking(fd.get(), false)) {
    errno = ErrnoFromSocketError(::WSAGetLastError());
    return UniqueFd();
  }
  if (type == SOCK_DGRAM) {
    // An ICMP "port unreachable" for something sent earlier would otherwise fail the next
    // receive with WSAECONNRESET, as if the socket itself had broken: a datagram socket serves
    // many peers, and one peer that has gone must not stop it.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr);
  }
  return fd;
}

int AcceptSocket(int listener) {
  SOCKET s = ::accept(AsSocket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    errno = ErrnoFromSocketError(::WSAGetLastError());
    return -1;
  }
  // An accepted socket takes its listener's mode; made non-blocking again all the same, and
  // kept from programs we start.
  int fd = static_cast<int>(s);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (setBlocking(fd, false)) {
    ::closesocket(s);
    errno = EIO;
    return -1;
  }
  return fd;
}

long SendStream(int fd, const std::uint8_t* data, std::size_t size) {
  // Windows never raises a signal for a peer that has gone; the send fails instead.
  return ::send(fd, data, size, 0);
}

Error SetNonBlocking(int fd) { return setBlocking(fd, false); }

// Windows tells this only through SIO_TCP_INFO, which not every version (nor Wine) has; callers
// then judge the room by whether the socket is writable.
std::optional<int> UnsentBytes(int) { return std::nullopt; }

Error SetSendBuffer(int fd, int bytes) {
  // Windows has no ceiling to force past: the plain option takes what is asked.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
    return Error::System("setsockopt SO_SNDBUF", errno);
  return {};
}

Error SetReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
    return Error::System("setsockopt SO_RCVBUF", errno);
  return {};
}

void SetListenerAddressRules(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one);
}

void SetKeepAlive(int fd, std::chrono::seconds every) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(every.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(every.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(AsSocket(fd), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
             nullptr, nullptr);
}

}  // namespace velmor::core
