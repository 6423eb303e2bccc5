// FrameReader: cuts frames out of a stream handed over in whatever pieces the connection had,
// for readers that never wait for a whole frame (one task serving many connections). Only the
// unfinished tail of a piece is copied and kept.
#pragma once

#include <cstdint>
#include <functional>

#include "core/bytes.h"
#include "core/error.h"

namespace velmor::protocol {

class FrameReader {
 public:
  // Receives one whole frame; the payload view is valid only during the call. An error stops
  // the reading and is returned from Feed.
  using OnFrame = std::function<core::Error(std::uint8_t type, core::ByteView payload)>;

  // Hands every frame completed by data to on_frame, in order, and keeps the unfinished rest.
  core::Error Feed(core::ByteView data, const OnFrame& on_frame);

  // Bytes of an unfinished frame kept from earlier pieces.
  std::size_t Pending() const { return pending_.size(); }

 private:
  // Completes the kept frame from the front of data; consumes what it takes.
  core::Error finishPending(core::ByteView& data, const OnFrame& on_frame);

  core::Bytes pending_;
};

}  // namespace velmor::protocol
