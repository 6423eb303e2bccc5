/*
 * Lets application tasks and the loop task share one QUIC stream through a StreamState guarded by
 * its mutex. Read takes bytes from rx and counts them as credit. Write cuts data into chunks on tx
 * until the queue limit is reached, then waits. After either one the loop task is woken through
 * wake. The loop side reports news with Readable, Fail and Acknowledge, which wake waiters through
 * cv and, once created, through the readable descriptor. Close runs once, marks the conn closed
 * under mu, then runs the connection-closing and clean-up actions.
 */
#include "link/quic_stream.h"

#include <algorithm>
#include <cstring>

namespace velmor::link {
namespace {

// Queued writes are cut into chunks of at most this size.
constexpr std::size_t kChunkBytes = 16 * 1024;

// Waits on the stream's condition until woken or the deadline (empty: none) passes; false when
// the deadline has passed.
bool waitUntil(StreamState& s, std::unique_lock<std::mutex>& lock,
               core::Clock::time_point deadline) {
  // An empty time point means no deadline, so the wait has no timeout. A timed-out wait_until
  // still returns true so that the caller rechecks the state; only the next call, seeing now >=
  // deadline, returns false.
  if (deadline == core::Clock::time_point{}) {
    s.cv.wait(lock);
    return true;
  }
  if (core::Clock::now() >= deadline) return false;
  s.cv.wait_until(lock, deadline);
  return true;
}

}  // namespace

void StreamState::Readable() {
  cv.notify_all();
  // Blocked Read and Write calls are woken every time, but the descriptor is signalled only once
  // until a reader clears it, and not at all before ReadinessFd creates it.
  if (!readable.valid() || readable_signalled) return;
  readable_signalled = true;
  readable.Signal();
}

void StreamState::Fail(const core::Error& e) {
  // Only the first error is kept, so callers keep seeing the original cause.
  if (!err) err = e;
  Readable();
}

void StreamState::Acknowledge(std::uint64_t offset, std::uint64_t len) {
  // With max, a repeated or out-of-order acknowledgement cannot move acked back. For example, with
  // chunks of 16384 and 100 bytes and tx_front 0, acked 16384 drops the first chunk and sets
  // tx_front to 16384; the second chunk stays until acked reaches 16484.
  acked = std::max(acked, offset + len);
  while (!tx.empty() && tx_front + tx.front().size() <= acked) {
    tx_front += tx.front().size();
    tx.pop_front();
  }
  // Writers waiting for queue room recheck it.
  cv.notify_all();
}

StreamConn::StreamConn(std::shared_ptr<StreamState> stream, std::function<void()> close_connection,
                       std::function<void()> cleanup, UdpAddr local, UdpAddr remote)
    : stream_(std::move(stream)),
      close_connection_(std::move(close_connection)),
      cleanup_(std::move(cleanup)),
      local_(local),
      remote_(remote) {}

StreamConn::~StreamConn() { Close(); }

core::Result<std::size_t> StreamConn::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  std::unique_lock lock(stream_->mu);
  auto& s = *stream_;
  for (;;) {
    // Checked on every pass under mu; Close sets the flag and notifies, so a blocked reader
    // returns ErrClosed.
    if (closed_flag_) return core::ErrClosed();
    if (s.rx_off < s.rx.size()) {
      std::size_t n = std::min(buf.size(), s.rx.size() - s.rx_off);
      std::memcpy(buf.data(), s.rx.data() + s.rx_off, n);
      s.rx_off += n;
      // Credit counts the consumed bytes that the loop task later returns to the peer as
      // flow-control window.
      s.credit += n;
      if (s.rx_off == s.rx.size()) {
        s.rx.clear();
        s.rx_off = 0;
      }
      lock.unlock();
      s.wake();  // return the window to the peer
      return n;
    }
    // Buffered bytes are always drained before the end of the stream or a failure is reported.
    if (s.rx_fin) return core::ErrEOF();
    if (s.err) return s.err;
    // Readiness is cleared only once a read finds nothing, so the descriptor stays signalled while
    // data, the end or an error remain.
    if (s.readable_signalled) {  // nothing to read now: it goes quiet
      s.readable_signalled = false;
      s.readable.Clear();
    }
    if (!waitUntil(s, lock, s.read_deadline)) return core::ErrDeadlineExceeded();
  }
}

core::Result<std::size_t> StreamConn::Write(core::ByteView buf) {
  std::unique_lock lock(stream_->mu);
  auto& s = *stream_;
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed_flag_) return core::ErrClosed();
    if (s.err) return s.err;
    // Queued counts every byte not yet acknowledged, sent or not. With tx_end 1,200,000 and acked
    // 200,000, queued is 1,000,000, room is 48,576, and the inner loop appends chunks of 16384,
    // 16384 and 15808.
    std::uint64_t queued = s.tx_end - s.acked;
    if (queued >= StreamState::kMaxQueuedBytes) {
      if (!waitUntil(s, lock, s.write_deadline)) return core::ErrDeadlineExceeded();
      continue;
    }
    std::size_t room = static_cast<std::size_t>(StreamState::kMaxQueuedBytes - queued);
    while (done < buf.size() && room > 0) {
      std::size_t n = std::min({buf.size() - done, room, kChunkBytes});
      s.tx.emplace_back(buf.begin() + done, buf.begin() + done + n);
      s.tx_end += n;
      done += n;
      room -= n;
    }
    // The loop task is woken after each batch so it can send while this writer later waits for
    // acknowledgements; mu is taken again before the checks repeat.
    lock.unlock();
    s.wake();
    lock.lock();
  }
  return done;
}

core::Error StreamConn::Close() {
  // call_once runs this body for the first caller only, including the destructor's call. The flag
  // is set and readers are woken under mu, and the two actions then run without it.
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(stream_->mu);
      closed_flag_ = true;
      stream_->Readable();
    }
    if (close_connection_) close_connection_();
    if (cleanup_) cleanup_();
  });
  return {};
}

bool StreamConn::HasRoomToWrite(std::size_t bytes) {
  std::lock_guard lock(stream_->mu);
  // True when the bytes would keep the unacknowledged total at or under kMaxQueuedBytes.
  return stream_->tx_end - stream_->acked + bytes <= StreamState::kMaxQueuedBytes;
}

int StreamConn::ReadinessFd() {
  std::lock_guard lock(stream_->mu);
  auto& s = *stream_;
  if (!s.readable.valid()) {
    if (auto wake = core::Wake::Create()) {
      s.readable = std::move(*wake);
      // Whatever arrived before anybody asked is news too.
      s.Readable();
    }
  }
  return s.readable.fd();
}

core::Error StreamConn::SetReadDeadline(core::Clock::time_point t) {
  std::lock_guard lock(stream_->mu);
  stream_->read_deadline = t;
  // Waiters wake to recompute their wait against the new deadline.
  stream_->cv.notify_all();
  return {};
}

core::Error StreamConn::SetWriteDeadline(core::Clock::time_point t) {
  std::lock_guard lock(stream_->mu);
  stream_->write_deadline = t;
  stream_->cv.notify_all();
  return {};
}

}  // namespace velmor::link
