#include "core/socket_setup.h"
#include "core/wake.h"
#include "core/win32.h"

namespace velmor::core {

// Winsock's poll takes only sockets, so the wake-up is a datagram socket on loopback that is
// connected to itself: a signal is one byte sent to it, and Clear reads whatever arrived.
Result<Wake> Wake::Create() {
  UniqueFd fd = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd.valid()) return Error::System("wake socket", errno);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), len) != 0)
    return Error::System("wake socket", errno);
  return Wake(std::move(fd));
}

void Wake::Signal() {
  const std::uint8_t one = 1;
  ::send(fd_.get(), &one, std::size_t{1}, 0);
}

void Wake::Clear() {
  std::uint8_t buf[64];
  while (::recv(fd_.get(), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace velmor::core
