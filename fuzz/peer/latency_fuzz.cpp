// Latency requests and answers from the peer by either path: records of an op byte, a 2-byte
// length and the payload. Op bit 0: an answer (else a request); bit 1: direct (else relayed),
// from source op >> 4; op bit 2 instead moves the clock body[0] seconds. A request of 16 bytes
// is answered by the path it came by with the same bytes (the harness opens every answer).
#include "peer_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  using namespace velmor::peer;
  using namespace velmor::peer::fuzzing;
  PeerHarness h(Fitting{});
  Records records(core::ByteView(data, size));
  std::uint8_t op = 0;
  core::ByteView body;
  while (records.next(op, body)) {
    if (op & 4) {
      h.advance(std::chrono::seconds(body.empty() ? 1 : body[0]));
      continue;
    }
    const auto kind = (op & 1) ? kKindLatencyAnswer : kKindLatencyRequest;
    const auto path = (op & 2) ? std::optional<std::size_t>(op >> 4) : std::nullopt;
    h.receiveSealed(kind, body, path);
  }
  return 0;
}
