// Received GRE datagrams: the first two bytes choose the socket's port, the rest is the datagram
// as it arrives (IPv4 header removed), checked by sockets of both modes.
#include <cstdint>
#include <cstring>

#include "link/gre_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint16_t port = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  velmor::core::ByteView datagram(data + 2, size - 2);
  for (auto mode : {velmor::link::GreMode::link, velmor::link::GreMode::data}) {
    auto d = velmor::link::greCheck(mode, port, datagram);
    if (!d) continue;
    // An accepted datagram re-encodes to itself.
    auto again = velmor::link::greEncode(mode, d->src_port, port, d->payload);
    if (again.size() != datagram.size() || std::memcmp(again.data(), datagram.data(), again.size()))
      __builtin_trap();
  }
  return 0;
}
