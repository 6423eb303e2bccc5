// Wire: frames over one reliable byte stream to the coordination server (TLS, a QUIC stream or
// the GRE-based stream; the Wire only sees a Conn).
//
// Several tasks send on one Wire (the session's keepalive, the engine's actions, the peer
// transport's relayed datagrams); the lock keeps each frame whole on the stream. Exactly one task
// reads, so ReadFrame takes no lock.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/result.h"
#include "protocol/frame.h"

namespace velmor::protocol {

// "frame too large": the payload does not fit the 16-bit length.
const core::Error& ErrFrameTooLarge();

class Wire {
 public:
  explicit Wire(std::unique_ptr<core::Conn> conn);
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // When above zero, each frame write gets a write deadline this far in the future, so that a
  // stalled connection fails its senders instead of blocking them.
  void SetWriteTimeout(core::Clock::duration timeout);
  core::Clock::duration WriteTimeout() const;

  // Writes one frame whole. Any sending task; holds the Wire lock for the one frame. Once the
  // reusable buffer has grown to the largest frame sent, nothing is allocated.
  core::Error Send(std::uint8_t type, core::ByteView payload);

  // Writes frames already encoded (headers included) in one go, so that many small frames
  // cost one write. Any sending task; holds the Wire lock for the whole run.
  core::Error SendEncoded(core::ByteView frames);

  // Encodes value as JSON and sends it as one frame.
  template <class T>
  core::Error JSON(std::uint8_t type, const T& value) {
    const std::string text = core::json::Encode(value);
    return Send(type, core::as_bytes(text));
  }

  // Reads the next frame into a fresh payload buffer. The reading task only; no lock. The end of
  // the stream before a frame is ErrEOF(); inside a frame it is ErrUnexpectedEOF().
  core::Result<Frame> ReadFrame();

  // The stream itself. Write bypasses framing and the lock.
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) { return conn_->Read(buf); }
  core::Result<std::size_t> Write(core::ByteView buf) { return conn_->Write(buf); }
  core::Error Close() { return conn_->Close(); }
  core::Conn& conn() { return *conn_; }

 private:
  core::Error writeFull(core::ByteView data);  // with mu_ held

  const std::unique_ptr<core::Conn> conn_;
  mutable std::mutex mu_;                  // held for the whole writing of one frame
  core::Clock::duration write_timeout_{};  // guarded by mu_
  core::Bytes frame_;                      // reusable outgoing frame, guarded by mu_
};

}  // namespace velmor::protocol
