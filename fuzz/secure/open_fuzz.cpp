// Open on arbitrary packets. The whole input is tried as one packet; then it is read as a
// sequence of packets, each preceded by its 2-byte big-endian length, and opened in order on two
// fresh channels, one with the copying form and one in place: both must agree on every packet,
// and whatever opens must have the size the envelope implies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "fixed_pair.h"
#include "secure/packet.h"

namespace {

using namespace velmor::secure;
using velmor::core::ByteView;

void CheckOpened(ByteView packet, std::size_t payload_size) {
  if (packet.size() < kMinSealedSize || packet.size() > kMaxSealedSize) std::abort();
  if (payload_size != packet.size() - kOverheadSize) std::abort();
  auto ids = IDs(packet);
  if (!ids || ids->sender != fuzzing::SessionA().ID() || ids->receiver != fuzzing::SessionB().ID())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  {
    auto ch = fuzzing::FreshChannelBFromA();
    auto opened = ch->Open(input);
    if (opened) CheckOpened(input, opened->payload.size());
  }

  auto copying = fuzzing::FreshChannelBFromA();
  auto in_place = fuzzing::FreshChannelBFromA();
  std::vector<std::uint8_t> buffer;
  while (input.size() >= 2) {
    std::size_t n = std::min<std::size_t>(input[0] << 8 | input[1], input.size() - 2);
    ByteView packet = input.subspan(2, n);
    input = input.subspan(2 + n);

    auto a = copying->Open(packet);
    buffer.assign(packet.begin(), packet.end());
    auto b = in_place->OpenInPlace(buffer);
    if (a.ok() != b.ok()) std::abort();
    if (!a) {
      if (a.error().text() != b.error().text()) std::abort();
      continue;
    }
    CheckOpened(packet, a->payload.size());
    if (a->kind != b->kind || a->payload.size() != b->payload.size() ||
        std::memcmp(a->payload.data(), b->payload.data(), a->payload.size()) != 0)
      std::abort();
    // An accepted packet is never accepted again.
    if (copying->Open(packet).ok()) std::abort();
  }
  return 0;
}
