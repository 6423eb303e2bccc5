// Reads frames from an arbitrary stream (the first input byte sets how many bytes each read hands
// out) until it ends, and checks that the frames read are exactly the stream's bytes: sending them
// again reproduces the stream up to where it ended, and the end is clean only on a frame boundary.
#include <algorithm>
#include <cstdlib>

#include "byte_conn.h"
#include "protocol/wire.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  const core::ByteView stream(data + 1, size - 1);

  protocol::Wire reader(std::make_unique<protocol::fuzzing::ByteConn>(stream, chunk));
  auto echo_conn = std::make_unique<protocol::fuzzing::ByteConn>(core::ByteView{}, 1);
  auto* echo = echo_conn.get();
  protocol::Wire writer(std::move(echo_conn));

  core::Error end;
  for (;;) {
    auto f = reader.ReadFrame();
    if (!f) {
      end = f.error();
      break;
    }
    if (f->payload.size() > protocol::kMaxFramePayload) std::abort();
    if (writer.Send(f->type, f->payload)) std::abort();
  }
  const auto& out = echo->written;
  if (out.size() > stream.size() || !std::equal(out.begin(), out.end(), stream.begin()))
    std::abort();
  const bool boundary = out.size() == stream.size();
  if (boundary != end.is(core::ErrEOF())) std::abort();
  if (!boundary && !end.is(core::ErrUnexpectedEOF())) std::abort();
  return 0;
}
