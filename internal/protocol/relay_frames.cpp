/*
 * Batches relay payloads into one buffer of encoded frames; FullFor says when to flush before the
 * next Add.
 */
#include "protocol/relay_frames.h"

#include "protocol/frame.h"

namespace velmor::protocol {

bool RelayFrames::FullFor(std::size_t payload_size) const {
  // An empty batch is never full, so a frame is always taken. With 16,000 bytes held, a 400-byte
  // payload gives more than 16,384 bytes whatever the header size, so the batch must go out first.
  return !frames_.empty() && frames_.size() + kFrameHeaderSize + payload_size > kFlushBytes;
}

void RelayFrames::Add(core::ByteView payload) { AppendFrame(frames_, kFrameRelay, payload); }

}  // namespace velmor::protocol
