// Pieces of the signed server directory passed between peers: records of an op byte, a 2-byte
// length and a body.
//   op & 3 = 0  the body as a chunk (8-byte header, then data), sealed by the peer, relayed
//            1  chunk body[0] of a newer directory that really is signed, relayed
//            2  the clock moves body[0] seconds
//            3  the body as a chunk arriving directly (never taken)
// The directory held at the end is the server's or the newer signed one, never anything else.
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
    const std::uint8_t first = body.empty() ? 0 : body[0];
    switch (op & 3) {
      case 0:
        h.receiveSealed(kKindDirectoryChunk, body, std::nullopt);
        break;
      case 1:
        h.directoryChunk(first);
        break;
      case 2:
        h.advance(std::chrono::seconds(first));
        break;
      case 3:
        h.receiveSealed(kKindDirectoryChunk, body, 0);
        break;
    }
  }
  return 0;
}
