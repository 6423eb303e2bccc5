#include "tunnel/memory_device.h"

namespace velmor::tunnel {

using core::Error;

core::Context::Callback MemoryDevice::wakeOnEnd(const core::Context& ctx) {
  // The context has no condition variable of its own: its end wakes this one. Registered before
  // mu_ is taken, since a context that has ended already runs the callback at once.
  return ctx.OnCancel([this] {
    std::lock_guard guard(mu_);
    changed_.notify_all();
  });
}

template <class Ready>
Error MemoryDevice::waitFor(std::unique_lock<std::mutex>& lock, const core::Context& ctx,
                            Ready ready) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (ready()) return {};
    if (closed_) return core::ErrClosed();
    if (auto deadline = ctx.Deadline())
      changed_.wait_until(lock, *deadline);
    else
      changed_.wait(lock);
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
  auto wake = wakeOnEnd(ctx);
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
  auto wake = wakeOnEnd(ctx);
  std::unique_lock lock(mu_);
  if (auto err = waitFor(lock, ctx, [this] { return !toComputer_.empty(); })) return err;
  core::Bytes packet = std::move(toComputer_.front());
  toComputer_.pop_front();
  return packet;
}

}  // namespace velmor::tunnel
