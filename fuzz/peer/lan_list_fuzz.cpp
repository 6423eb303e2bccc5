// The LAN address list a peer announces, arriving sealed by relay (the first input byte: bit 0
// on a GRE carrier) with the rest as its payload. The same payload arriving directly must change
// nothing; whatever is kept lies on this computer's LANs, at most 8 addresses (the harness checks
// that last).
#include <cstdlib>

#include "peer_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  using namespace velmor::peer;
  using namespace velmor::peer::fuzzing;
  if (size == 0) return 0;
  const bool gre = (data[0] & 1) != 0;
  const core::ByteView payload(data + 1, size - 1);
  PeerHarness h(Fitting{gre, false, true, true});
  h.receiveSealed(gre ? kKindLanListGre : kKindLanList, payload, std::nullopt);
  const auto kept = h.lanOfA();
  // On the other carrier's kind, or by the direct path, the list is not taken.
  h.receiveSealed(gre ? kKindLanList : kKindLanListGre, core::as_bytes("[]"), std::nullopt);
  h.receiveSealed(gre ? kKindLanListGre : kKindLanList, core::as_bytes("[]"), 0);
  if (h.lanOfA() != kept) std::abort();
  return 0;
}
