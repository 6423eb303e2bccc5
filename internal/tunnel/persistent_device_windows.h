// PersistentDevice, Windows form: the open handle of this system's TAP-Windows adapter after
// openPersistent has switched the driver to TUN mode, so that every read yields one bare IPv4
// packet the computer sends and every write hands one to the computer. All I/O is overlapped:
// each operation waits on an event in slices of at most 100 ms and checks its context between
// them, and is cancelled (CancelIoEx) and awaited before it returns, so the driver never writes
// into a buffer that is gone. Batches hold one packet: one system call per packet.
//
// Reads and writes from different tasks run at the same time on the one handle, each with its
// own event and overlapped record. Close may run while another task waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "core/context.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "tunnel/packet_batch.h"
#include "tunnel/packet_device.h"

namespace velmor::tunnel {

class PersistentDevice final : public PacketDevice {
 public:
  static constexpr std::size_t kMaxPacketBytes = 65535;
  static constexpr std::chrono::milliseconds kWaitSlice{100};
  static constexpr std::chrono::seconds kWriteLimit{3};
  static constexpr std::chrono::seconds kCloseLimit{3};

  // Takes a device handle opened for overlapped I/O (kept as an int, core/win32.h).
  static core::Result<std::unique_ptr<PersistentDevice>> Adopt(core::UniqueFd handle);
  ~PersistentDevice() override;

  // Once per device: media disconnected (bounded by 3 s, result ignored), every pending
  // operation cancelled, and the handle closed after the calls in progress have returned.
  void Close() override;

  // Starts a read unless one is pending or done, and waits for it to complete.
  core::Error WaitReadable(const core::Context& ctx) override;
  // The completed read's packet, if any; never waits.
  core::Error ReadReady(PacketBatch& out) override;
  // One overlapped write per packet of 1 to 65535 bytes, each bounded by 3 s of its own.
  core::Error WritePackets(std::span<const std::span<std::uint8_t>> packets) override;

  // One device control request with buffer as both input and output; the bytes answered.
  core::Result<std::size_t> Control(const core::Context& ctx, std::uint32_t code,
                                    std::span<std::uint8_t> buffer);

 private:
  struct ReadState;  // the overlapped read that WaitReadable starts and ReadReady takes
  PersistentDevice(core::UniqueFd handle, std::unique_ptr<ReadState> read);
  core::Error writeOne(std::span<const std::uint8_t> packet);

  core::UniqueFd handle_;
  std::unique_ptr<ReadState> read_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  // Shared by every call for its whole length; Close takes it alone before it closes the
  // handle, so no call ever uses a closed (or reused) handle.
  std::shared_mutex io_;
};

}  // namespace velmor::tunnel
