// Relay frames (type 29) gathered one after another so that they go out in one write: a dozen
// full-size peer datagrams then cost one TLS record and one system call instead of one each.
// Both ends batch the same way: the engine what it sends for its peers, the server what it
// passes on to each receiver.
#pragma once

#include <cstddef>

#include "core/bytes.h"

namespace velmor::protocol {

class RelayFrames {
 public:
  // Fits one TLS record with its header.
  static constexpr std::size_t kFlushBytes = 16 * 1024;

  // Whether the frames held must go out before one more with a payload of this size: there are
  // some and that frame would take them past kFlushBytes.
  bool FullFor(std::size_t payload_size) const;
  // Appends the payload (at most 65535 bytes) as one relay frame.
  void Add(core::ByteView payload);

  core::ByteView Encoded() const { return frames_; }
  bool Empty() const { return frames_.empty(); }
  // Forgets the frames and keeps the room they took.
  void Clear() { frames_.clear(); }

 private:
  core::Bytes frames_;
};

}  // namespace velmor::protocol
