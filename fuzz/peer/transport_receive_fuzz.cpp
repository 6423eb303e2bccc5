// The transport's receive fed arbitrary datagrams on both paths, and datagrams that the one
// peer really sealed, with any kind and payload, so that they pass the channel and reach the
// dispatch. The first byte fits the transport (bit 0 GRE, bit 1 local only, bit 2 no socket,
// bit 3 no directory store); then records of an op byte, a 2-byte length and a body:
//   op & 7 = 0  the body as a relayed datagram
//            1  the body as a direct datagram from source op >> 4
//            2  body[0] is the kind, the rest the payload, sealed by the peer, relayed
//            3  the same, direct from source op >> 4
//            4  the clock moves body[0] seconds
//            5  chunk body[0] of a newer signed server directory, sealed by the peer
//            6  the peer table: the peer online (body[0] bit 0) with the endpoint body[1..]
//            7  the last sealed datagram again, relayed (op bit 3) or direct from op >> 4
// The harness states the checks.
#include "peer_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  using namespace velmor::peer::fuzzing;
  if (size == 0) return 0;
  const Fitting fitting{(data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) == 0,
                        (data[0] & 8) == 0};
  PeerHarness h(fitting);
  Records records(core::ByteView(data + 1, size - 1));
  std::uint8_t op = 0;
  core::ByteView body;
  while (records.next(op, body)) {
    const std::size_t source = op >> 4;
    const std::uint8_t first = body.empty() ? 0 : body[0];
    const core::ByteView rest = body.empty() ? body : body.subspan(1);
    switch (op & 7) {
      case 0:
        h.receive(body, std::nullopt);
        break;
      case 1:
        h.receive(body, source);
        break;
      case 2:
        h.receiveSealed(first, rest, std::nullopt);
        break;
      case 3:
        h.receiveSealed(first, rest, source);
        break;
      case 4:
        h.advance(std::chrono::seconds(first));
        break;
      case 5:
        h.directoryChunk(first);
        break;
      case 6:
        h.setPeer(std::string(core::as_text(rest)), (first & 1) != 0);
        break;
      case 7:
        h.replay((op & 8) ? std::nullopt : std::optional<std::size_t>(source));
        break;
    }
  }
  return 0;
}
