// MemoryDevice: a packet device with no adapter behind it. Its other end is code of this program
// (a test, or memory_link.h's loopback socket): what that end sends is what the engine reads as
// the computer's packets, and what the engine writes that end receives. The engine runs on it
// exactly as on the real adapter, so that it can be driven where no adapter driver exists.
//
// Each direction holds at most kQueuePackets packets; beyond that new packets are dropped, as a
// full adapter queue drops them. Any task may use either end; Close wakes every waiting task at
// once, the end of a context within 100 ms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "tunnel/packet_batch.h"
#include "tunnel/packet_device.h"

namespace velmor::tunnel {

class MemoryDevice final : public PacketDevice {
 public:
  static constexpr std::size_t kQueuePackets = 1024;
  static constexpr std::size_t kMaxPacketBytes = 65535;
  static constexpr std::chrono::milliseconds kWaitSlice{100};

  MemoryDevice() = default;
  ~MemoryDevice() override { Close(); }

  // The engine's end, as on the adapter.
  void Close() override;
  core::Error WaitReadable(const core::Context& ctx) override;
  core::Error ReadReady(PacketBatch& out) override;
  // 1 to 65535 bytes each ("invalid packet size" otherwise, and nothing of the batch is taken).
  core::Error WritePackets(std::span<const std::span<std::uint8_t>> packets) override;

  // The computer's end. A packet the computer sends into the virtual network; false when the
  // device is closed or the queue is full and it was dropped.
  bool Send(core::ByteView packet);
  // The next packet handed to the computer: waits until there is one, ctx ends (its error) or
  // the device is closed (core::ErrClosed()) and nothing is left to receive.
  core::Result<core::Bytes> Receive(const core::Context& ctx);
  bool Closed() const;

 private:
  // Waits on changed_ until ready() holds, ctx ends (noticed within 100 ms) or the device closes;
  // lock is held on return.
  template <class Ready>
  core::Error waitFor(std::unique_lock<std::mutex>& lock, const core::Context& ctx, Ready ready);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<core::Bytes> fromComputer_;  // read by the engine
  std::deque<core::Bytes> toComputer_;    // written by the engine
  bool closed_ = false;
};

}  // namespace velmor::tunnel
