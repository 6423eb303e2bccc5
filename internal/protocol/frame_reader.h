// Cutting frames out of a stream that arrives in whatever pieces the connection had.
//
// FrameReader is for readers that never wait for a whole frame (one task serving many
// connections): pieces are handed over, and only the unfinished tail of a piece is copied and
// kept. InPlaceFrameReader is for the one task that reads a connection itself: it reads straight
// into the reader's buffer and gets each frame as a writable span where it lies, so that a
// relayed packet is opened in place and nothing is copied but an unfinished tail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "protocol/frame.h"

namespace velmor::protocol {

// The size of the frame, header included, whose header (whole) starts at header.
inline std::size_t WholeFrameSize(const std::uint8_t* header) {
  return kFrameHeaderSize + core::get_be16(header + 1);
}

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

class InPlaceFrameReader {
 public:
  struct Frame {
    std::uint8_t type = 0;
    std::span<std::uint8_t> payload;  // inside the reader's buffer
  };

  // Where the next read goes: room for at least one largest frame behind the kept tail, which is
  // first moved to the front. The buffer is taken on the first call. Frames handed out before
  // are no longer valid.
  std::span<std::uint8_t> Space();
  // n bytes were read into Space().
  void Filled(std::size_t n);
  // The next whole frame, in stream order; none when only part of one is left. Inline: the
  // engine takes every relayed packet through here.
  std::optional<Frame> Next() {
    if (end_ - start_ < kFrameHeaderSize) return std::nullopt;
    std::uint8_t* header = buffer_.data() + start_;
    const std::size_t size = WholeFrameSize(header);
    if (end_ - start_ < size) return std::nullopt;
    start_ += size;
    return Frame{header[0], std::span(header + kFrameHeaderSize, size - kFrameHeaderSize)};
  }

  // Bytes of an unfinished frame kept after the whole ones were taken.
  std::size_t Pending() const { return end_ - start_; }

 private:
  core::Bytes buffer_;
  std::size_t start_ = 0;  // first byte not handed out
  std::size_t end_ = 0;    // end of what was read
};

}  // namespace velmor::protocol
