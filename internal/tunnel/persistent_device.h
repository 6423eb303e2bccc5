// PersistentDevice: the open packet descriptor of this system's own persistent TUN interface,
// after openPersistent has checked and configured it. Reads and writes from different tasks run
// at the same time on the one descriptor; each waits in slices of at most 100 ms so that the end
// of its context is noticed promptly, and Close wakes them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/unique_fd.h"
#include "tunnel/packet_device.h"

namespace velmor::tunnel {

class PersistentDevice final : public PacketDevice {
 public:
  static constexpr std::size_t kMaxPacketBytes = 65535;
  static constexpr std::chrono::milliseconds kWaitSlice{100};
  static constexpr std::chrono::seconds kWriteLimit{3};
  static constexpr std::chrono::seconds kCloseLimit{3};

  // Takes an open packet descriptor (made non-blocking here). linkIndex names the link that
  // Close takes down; 0 leaves every link alone.
  static core::Result<std::unique_ptr<PersistentDevice>> Adopt(core::UniqueFd fd, int linkIndex);
  ~PersistentDevice() override;

  // Once per device: the link down (bounded by 3 s, result ignored), then the descriptor closed
  // after any Read or Write in progress has returned.
  void Close() override;
  // One packet into a fresh 65535-byte buffer; the context's error when ctx ends first.
  core::Result<core::Bytes> Read(const core::Context& ctx) override;
  // One packet of 1 to 65535 bytes, bounded by 3 s of its own.
  core::Error Write(core::ByteView packet) override;

 private:
  PersistentDevice(core::UniqueFd fd, core::UniqueFd wake, int linkIndex);
  // Waits until the descriptor is ready for `events`, ctx ends or Close is called. Runs in the
  // caller's task under the shared I/O lock.
  core::Error waitReady(const core::Context& ctx, short events);

  core::UniqueFd fd_;
  core::UniqueFd wake_;  // eventfd, signalled once by Close
  int linkIndex_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  // Shared by Read and Write for the length of one call; Close takes it alone before it
  // closes the descriptor, so no call ever uses a descriptor number that was reused.
  std::shared_mutex io_;
};

}  // namespace velmor::tunnel
