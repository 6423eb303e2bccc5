// PersistentDevice, Linux form: the open packet descriptor of this system's own persistent TUN
// interface, after openPersistent has checked and configured it (the Windows form, over the
// TAP-Windows adapter, is persistent_device_windows.h). Reads and writes from different tasks run
// at the same time on the one descriptor; each waits in slices of at most 100 ms so that the end
// of its context is noticed promptly, and Close wakes them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/unique_fd.h"
#include "core/wake.h"
#include "tunnel/offload.h"
#include "tunnel/packet_batch.h"
#include "tunnel/packet_device.h"

struct iovec;  // the system's, for writePieces

namespace velmor::tunnel {

class PersistentDevice final : public PacketDevice {
 public:
  static constexpr std::size_t kMaxPacketBytes = 65535;
  static constexpr std::chrono::milliseconds kWaitSlice{100};
  static constexpr std::chrono::seconds kWriteLimit{3};
  static constexpr std::chrono::seconds kCloseLimit{3};

  // Takes an open packet descriptor (made non-blocking here). linkIndex names the link that
  // Close takes down; 0 leaves every link alone. offloads: the descriptor was attached with a
  // virtio header and the kernel hands over large TCP segments (see offload.h).
  static core::Result<std::unique_ptr<PersistentDevice>> Adopt(core::UniqueFd fd, int linkIndex,
                                                               bool offloads = false);
  ~PersistentDevice() override;

  // Once per device: the link down (bounded by 3 s, result ignored), then the descriptor closed
  // after any read or write in progress has returned.
  void Close() override;

  // Packets are cut to IPv4 packets as they are read. A batch that fills up in the middle of a
  // large segment leaves the rest for the next one, and WaitReadable does not wait while it does.
  core::Error WaitReadable(const core::Context& ctx) override;
  core::Error ReadReady(PacketBatch& out) override;
  // The packets in order, runs of one TCP flow as one write where the adapter takes them, else
  // one write each of 1 to 65535 bytes, every write bounded by 3 s of its own. The packets'
  // headers may be changed. Any task.
  core::Error WritePackets(std::span<const std::span<std::uint8_t>> packets) override;

 private:
  PersistentDevice(core::UniqueFd fd, core::Wake wake, core::Wake carried, int linkIndex,
                   bool offloads);
  // One packet as it is, in one write.
  core::Error writeOne(std::span<const std::uint8_t> packet);
  // One frame into frame_ without waiting: its length, 0 when nothing waits.
  core::Result<std::size_t> readFrame();
  // With readMu_ held: carried_ readable exactly while splitter_ holds pieces of frame_.
  void signalCarried();
  // One write of the given pieces, bounded by 3 s.
  core::Error writePieces(const ::iovec* pieces, int count, std::size_t total);
  // Waits until the descriptor is ready for `events`, alsoReadable (when not -1) is readable,
  // ctx ends or Close is called. Runs in the caller's task under the shared I/O lock.
  core::Error waitReady(const core::Context& ctx, short events, int alsoReadable = -1);

  core::UniqueFd fd_;
  core::Wake wake_;     // signalled once by Close
  core::Wake carried_;  // signalled while pieces of a frame wait (signalCarried)
  int linkIndex_;
  const bool offloads_;
  std::mutex readMu_;                // the reading task's buffers
  std::vector<std::uint8_t> frame_;  // one frame as read, guarded by readMu_
  FrameSplitter splitter_;           // what of frame_ is still to go, guarded by readMu_
  bool carriedSignalled_ = false;    // guarded by readMu_
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  // Shared by every read and write for the length of one call; Close takes it alone before it
  // closes the descriptor, so no call ever uses a descriptor number that was reused.
  std::shared_mutex io_;
};

}  // namespace velmor::tunnel
