/*
 * Frames a reliable byte stream, where each frame starts with a type byte and a big-endian 16-bit
 * payload length. Send builds header and payload in a reusable buffer, and SendEncoded passes on
 * frames that are already built. Both take the lock, arm the optional write deadline, then loop in
 * writeFull until every byte is accepted. ReadFrame reads the header and then the payload without
 * the lock.
 */
#include "protocol/wire.h"

#include <cstring>

namespace velmor::protocol {

// A function-local static, so every call returns the same object for Error::is to match.
const core::Error& ErrFrameTooLarge() {
  static const core::Error e = core::Error::New("frame too large");
  return e;
}

Wire::Wire(std::unique_ptr<core::Conn> conn) : conn_(std::move(conn)) {}

void Wire::SetWriteTimeout(core::Clock::duration timeout) {
  std::lock_guard lock(mu_);
  write_timeout_ = timeout;
}

core::Clock::duration Wire::WriteTimeout() const {
  std::lock_guard lock(mu_);
  return write_timeout_;
}

core::Error Wire::Send(std::uint8_t type, core::ByteView payload) {
  // Checked before the lock, so an oversized payload costs neither the lock nor a deadline.
  if (payload.size() > kMaxFramePayload) return ErrFrameTooLarge();
  std::lock_guard lock(mu_);
  if (write_timeout_ > core::Clock::duration::zero()) {
    if (auto e = conn_->SetWriteDeadline(core::Clock::now() + write_timeout_)) return e;
  }
  const std::size_t n = kFrameHeaderSize + payload.size();
  // The buffer only grows: after a 1000-byte frame, a 10-byte frame reuses it and writes just its
  // first n bytes.
  if (frame_.size() < n) frame_ = core::Bytes(n);
  PutFrameHeader(frame_.data(), type, payload.size());
  // Skipped for an empty payload, whose data pointer may be null.
  if (!payload.empty()) std::memcpy(&frame_[kFrameHeaderSize], payload.data(), payload.size());
  return writeFull(core::ByteView(frame_.data(), n));
}

// The bytes are written as given; nothing here checks that they are whole frames.
core::Error Wire::SendEncoded(core::ByteView frames) {
  std::lock_guard lock(mu_);
  if (write_timeout_ > core::Clock::duration::zero()) {
    if (auto e = conn_->SetWriteDeadline(core::Clock::now() + write_timeout_)) return e;
  }
  return writeFull(frames);
}

core::Error Wire::writeFull(core::ByteView data) {
  while (!data.empty()) {
    auto n = conn_->Write(data);
    if (!n) return n.error();
    // A stream that accepts nothing and reports nothing would otherwise spin here.
    if (*n == 0) return core::ErrShortWrite();
    // std::min keeps subspan inside data even if the Conn reports more bytes than it was offered.
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

core::Result<Frame> Wire::ReadFrame() {
  std::uint8_t header[kFrameHeaderSize];
  // A clean end before any header byte comes back unchanged, as ErrEOF.
  if (auto e = core::ReadFull(*conn_, header)) return e;
  Frame f;
  f.type = header[0];
  // The length comes straight from the header, so a payload is at most 65535 bytes.
  f.payload.resize(core::get_be16(&header[1]));
  if (auto e = core::ReadFull(*conn_, f.payload)) {
    // The header promised more: a clean end here is still a broken frame.
    if (e.is(core::ErrEOF())) return core::ErrUnexpectedEOF();
    return e;
  }
  return f;
}

}  // namespace velmor::protocol
