/*
 * Passes MSG_TRUNC so recvfrom reports an oversized datagram's full length, which exceeds the
 * buffer.
 */
#include "names/datagram.h"

namespace velmor::names {

long ReceiveDatagram(int fd, std::span<std::uint8_t> buffer, sockaddr_in& from,
                     socklen_t& fromLength) {
  return ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                    &fromLength);
}

}  // namespace velmor::names
