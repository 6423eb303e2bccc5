// Conn: one byte-stream interface under every carrier (TCP, TLS over any Conn, a proxy's
// buffered connection, a QUIC stream), so that the code above never knows which it holds.
// Deadlines work as on any network stream: a deadline in the past makes blocked and future
// calls fail with ErrDeadlineExceeded(); the empty time point means no deadline. Close may be
// called from any thread and unblocks reads and writes in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"

namespace velmor::core {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte, or fails; the end of the stream is ErrEOF().
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of buf or fails; the count says how much went out before a failure.
  virtual Result<std::size_t> Write(ByteView buf) = 0;
  // Closes once; later calls return ErrClosed().
  virtual Error Close() = 0;

  virtual Error SetDeadline(Clock::time_point t) {
    if (auto e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  virtual Error SetReadDeadline(Clock::time_point t) = 0;
  virtual Error SetWriteDeadline(Clock::time_point t) = 0;

  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;

  // For event loops that serve many connections with a few tasks: a descriptor that polls
  // readable whenever Read may return without waiting (data, the end, an error, Close), or -1
  // when the connection has none. Bytes the connection already holds (a decrypted TLS record)
  // need not show on it, so after an event the reader reads, with its read deadline in the
  // past, until Read fails with ErrDeadlineExceeded(). The descriptor belongs to the Conn.
  virtual int ReadinessFd() { return -1; }

  // Whether a write of `bytes` would go out now without waiting, for senders that must never
  // wait (they drop or queue instead). True when the connection cannot tell.
  virtual bool HasRoomToWrite(std::size_t bytes) {
    (void)bytes;
    return true;
  }
};

// Reads exactly buf.size() bytes: ErrEOF() when nothing came, ErrUnexpectedEOF() when the stream
// ended part-way.
Error ReadFull(Conn& c, std::span<std::uint8_t> buf);

}  // namespace velmor::core
