#include <cerrno>

#include "names/datagram.h"

namespace velmor::names {

long ReceiveDatagram(int fd, std::span<std::uint8_t> buffer, sockaddr_in& from,
                     socklen_t& fromLength) {
  const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                            &fromLength);
  // Winsock fills the buffer with the datagram's first part and fails with WSAEMSGSIZE.
  if (n < 0 && errno == EMSGSIZE) return static_cast<long>(buffer.size()) + 1;
  return static_cast<long>(n);
}

}  // namespace velmor::names
