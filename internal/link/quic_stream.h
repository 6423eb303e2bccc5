// The one bidirectional stream of a QUIC carrier, as the application tasks and the loop task
// share it, and StreamConn, the Conn the rest of the system holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/conn.h"
#include "core/wake.h"
#include "link/packet_conn.h"

namespace velmor::link {

// Guarded by mu. The application side reads rx and appends to tx; the loop task appends to rx,
// hands tx to QUIC and drops what the peer acknowledged.
struct StreamState {
  // Unacknowledged bytes a writer may leave queued before it waits.
  static constexpr std::uint64_t kMaxQueuedBytes = 1 << 20;

  std::mutex mu;
  std::condition_variable cv;

  std::int64_t id = -1;
  bool ready = false;  // the stream exists (client: opened; server: opened by the peer)
  core::Error err;     // the connection ended: every later call fails with this

  // Receiving.
  core::Bytes rx;
  std::size_t rx_off = 0;
  bool rx_fin = false;
  std::uint64_t credit = 0;  // bytes read by the application, not yet returned as window

  // Sending: chunks stay where they are until acknowledged, because QUIC may resend from them.
  std::deque<core::Bytes> tx;
  std::uint64_t tx_front = 0;  // stream offset of tx.front()[0]
  std::uint64_t tx_sent = 0;   // stream offset handed to QUIC so far
  std::uint64_t tx_end = 0;    // stream offset after the last queued byte
  std::uint64_t acked = 0;     // stream offset acknowledged by the peer

  core::Clock::time_point read_deadline{};
  core::Clock::time_point write_deadline{};

  // Asks the loop task to run soon (set once before the state is shared).
  std::function<void()> wake;

  // Readable while a read may not wait; made on first request.
  core::Wake readable;
  bool readable_signalled = false;  // it is signalled: news need not be told again

  // Loop side, under mu.
  void Readable();  // there is news for a reader: data, the end or a failure
  void Fail(const core::Error& e);
  void Acknowledge(std::uint64_t offset, std::uint64_t len);
};

// The Conn of a QUIC carrier. Reading and writing go to the stream; closing, once only, aborts
// both directions of the stream with code 0, closes the connection with application error 0
// and an empty reason, and then runs the clean-up action (for a dialled carrier: close the
// endpoint, then the packet socket). Later calls to Close do nothing and succeed.
class StreamConn final : public core::Conn {
 public:
  // close_connection runs the QUIC part of closing; cleanup runs after it.
  StreamConn(std::shared_ptr<StreamState> stream, std::function<void()> close_connection,
             std::function<void()> cleanup, UdpAddr local, UdpAddr remote);
  ~StreamConn() override;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Result<std::size_t> Write(core::ByteView buf) override;
  core::Error Close() override;
  core::Error SetReadDeadline(core::Clock::time_point t) override;
  core::Error SetWriteDeadline(core::Clock::time_point t) override;
  std::string LocalAddress() const override { return local_.String(); }
  std::string RemoteAddress() const override { return remote_.String(); }
  int ReadinessFd() override;
  bool HasRoomToWrite(std::size_t bytes) override;

 private:
  std::shared_ptr<StreamState> stream_;
  std::function<void()> close_connection_;
  std::function<void()> cleanup_;
  UdpAddr local_, remote_;
  std::once_flag closed_;
  bool closed_flag_ = false;  // under stream_->mu
};

}  // namespace velmor::link
