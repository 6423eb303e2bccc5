// The BSD socket API (sockets, socket addresses, name lookup, poll) as the platform spells it.
// Linux spreads it over the headers below and Winsock offers the same calls under other names,
// so code that speaks to sockets includes this header instead of the system's own: this is the
// one place that knows which headers those are.
#pragma once

#if defined(_WIN32)
#include "core/socket_api_windows.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace velmor::core {

// One entry of a poll set for a descriptor as this program holds it (Winsock's entries hold a
// SOCKET, which an int descriptor converts to only explicitly).
inline pollfd PollFd(int fd, short events) {
#if defined(_WIN32)
  return pollfd{AsSocket(fd), events, 0};
#else
  return pollfd{fd, events, 0};
#endif
}

}  // namespace velmor::core
