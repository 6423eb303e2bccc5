// Checks IPv4 on arbitrary packets against the header rules worked out independently here.
#include <algorithm>
#include <cstdlib>

#include "protocol/ipv4.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView packet(data, size);
  auto a = protocol::IPv4(packet);
  // A packet counts as IPv4 only with at least 20 bytes and a version nibble of 4; anything else
  // must fail with ErrInvalidIPv4.
  const bool is_v4 = size >= 20 && data[0] >> 4 == 4;
  // The header length is the low nibble in 32-bit words, so a first byte of 0x45 gives 20 bytes.
  const std::size_t header = is_v4 ? (data[0] & 0x0f) * 4u : 0;
  // The big-endian total length in bytes 2 and 3 must equal the whole input, so trailing or
  // missing bytes fail with ErrInvalidIPv4Length.
  const bool length_ok =
      is_v4 && header >= 20 && size >= header && size == (std::size_t{data[2]} << 8 | data[3]);
  if (!is_v4) {
    if (a || !a.error().is(protocol::ErrInvalidIPv4())) std::abort();
  } else if (!length_ok) {
    if (a || !a.error().is(protocol::ErrInvalidIPv4Length())) std::abort();
  } else {
    if (!a) std::abort();
    // Source and destination sit at fixed offsets 12 and 16, whatever the header length.
    if (!std::equal(a->source.begin(), a->source.end(), data + 12)) std::abort();
    if (!std::equal(a->destination.begin(), a->destination.end(), data + 16)) std::abort();
  }
  return 0;
}
