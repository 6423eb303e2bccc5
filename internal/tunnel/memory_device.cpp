/*
 * Two bounded packet queues share one mutex and one condition variable: the engine reads
 * fromComputer_ and writes toComputer_, while the computer's end does the reverse. Every change
 * notifies changed_, so waiters on either side recheck their condition. waitFor is the loop that
 * WaitReadable and Receive share. closed_ makes every later call fail except Receive, which may
 * still drain packets queued before Close.
 */
#include "tunnel/memory_device.h"

#include <algorithm>

namespace velmor::tunnel {

using core::Error;

template <class Ready>
Error MemoryDevice::waitFor(std::unique_lock<std::mutex>& lock, const core::Context& ctx,
                            Ready ready) {
  for (;;) {
    // The order matters: an ended ctx wins over everything, and a ready queue wins over closed_,
    // so Receive still hands over packets queued before Close.
    if (ctx.Done()) return ctx.Err();
    if (ready()) return {};
    if (closed_) return core::ErrClosed();
    // In slices rather than woken by the context: a context's callbacks may still run after
    // the waiter (and this device) are gone.
    auto until = core::Clock::now() + kWaitSlice;
    // The sleep is cut short at ctx's deadline, so a context that times out is noticed then rather
    // than up to 100 ms later.
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    changed_.wait_until(lock, until);
  }
}

void MemoryDevice::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool MemoryDevice::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error MemoryDevice::WaitReadable(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return core::ErrClosed();
  return waitFor(lock, ctx, [this] { return !fromComputer_.empty(); });
}

Error MemoryDevice::ReadReady(PacketBatch& out) {
  out.clear();
  std::lock_guard lock(mu_);
  if (closed_) return core::ErrClosed();
  while (!fromComputer_.empty() && !out.full()) {
    // A packet too large for a batch slot is dropped, as the adapter's reader drops it.
    (void)out.push(fromComputer_.front());
    fromComputer_.pop_front();
  }
  return {};
}

Error MemoryDevice::WritePackets(std::span<const std::span<std::uint8_t>> packets) {
  // Sizes are checked for the whole batch before anything is queued, so one bad packet rejects the
  // batch. Once the queue holds 1024 packets, the rest are dropped and success is still returned.
  for (const auto& p : packets)
    if (p.empty() || p.size() > kMaxPacketBytes) return Error::New("invalid packet size");
  std::lock_guard lock(mu_);
  if (closed_) return core::ErrClosed();
  for (const auto& p : packets) {
    if (toComputer_.size() >= kQueuePackets) break;
    toComputer_.emplace_back(p.begin(), p.end());
  }
  changed_.notify_all();
  return {};
}

bool MemoryDevice::Send(core::ByteView packet) {
  std::lock_guard lock(mu_);
  if (closed_ || fromComputer_.size() >= kQueuePackets) return false;
  fromComputer_.emplace_back(packet.begin(), packet.end());
  changed_.notify_all();
  return true;
}

core::Result<core::Bytes> MemoryDevice::Receive(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  if (auto err = waitFor(lock, ctx, [this] { return !toComputer_.empty(); })) return err;
  core::Bytes packet = std::move(toComputer_.front());
  toComputer_.pop_front();
  return packet;
}

}  // namespace velmor::tunnel
