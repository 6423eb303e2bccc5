// Whether this process may open raw IPv4 sockets (GRE needs it).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

namespace velmor::testing {

inline bool CanOpenRawSockets() {
  int fd = ::socket(AF_INET, SOCK_RAW, 47);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace velmor::testing
