// Reading one query datagram whole or not at all. A datagram longer than the buffer is no query
// of ours; Linux tells its full length (MSG_TRUNC), Windows only that it did not fit
// (WSAEMSGSIZE), so the length returned for one is merely "more than the buffer".
#pragma once

#include <cstdint>
#include <span>

#include "core/socket_api.h"

namespace velmor::names {

// The datagram's length (greater than buffer.size() when it did not fit; the rest is gone), or
// -1 with errno set as recvfrom sets it.
long ReceiveDatagram(int fd, std::span<std::uint8_t> buffer, sockaddr_in& from,
                     socklen_t& fromLength);

}  // namespace velmor::names
