// IDs on arbitrary input: it answers exactly for the accepted lengths, and its two IDs are the
// first 64 bytes in lower-case hex.
#include <cstdint>
#include <cstdlib>

#include "secure/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  core::ByteView packet(data, size);
  auto ids = secure::IDs(packet);
  bool in_range = size >= secure::kMinSealedSize && size <= secure::kMaxSealedSize;
  if (ids.has_value() != in_range) std::abort();
  if (!ids) return 0;
  if (ids->sender != core::hex_encode(packet.first(32)) ||
      ids->receiver != core::hex_encode(packet.subspan(32, 32)))
    std::abort();
  return 0;
}
