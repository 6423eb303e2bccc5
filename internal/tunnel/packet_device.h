// PacketDevice: the engine's view of the virtual adapter. Every Read yields one IPv4 packet that
// this computer sends into the virtual network; every Write hands one packet to this computer as
// if it had arrived on the adapter. The engine can be given any implementation (a test device,
// or a function that opens one), so it never knows which adapter it drives.
#pragma once

#include <span>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"

namespace velmor::tunnel {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Releases the device; later calls do nothing. May run while another task is in Read.
  virtual void Close() = 0;
  // The next packet (the caller owns it), or ctx's error once ctx ends.
  virtual core::Result<core::Bytes> Read(const core::Context& ctx) = 0;
  // Hands one packet to the computer.
  virtual core::Error Write(core::ByteView packet) = 0;
};

class PacketBatch;

// What a device can do beyond one packet at a time: the engine moves whole batches through it
// when it has this too.
class BatchDevice {
 public:
  virtual ~BatchDevice() = default;
  // Waits until packets wait to be read, ctx ends or the device is closed.
  virtual core::Error WaitReadable(const core::Context& ctx) = 0;
  // Clears out and fills it with the packets waiting now; out stays empty when none do. Several
  // tasks may read; each packet goes to one of them.
  virtual core::Error ReadReady(PacketBatch& out) = 0;
  // Hands the packets to the computer, in order; their headers may be changed on the way.
  virtual core::Error WritePackets(std::span<const std::span<std::uint8_t>> packets) = 0;
};

}  // namespace velmor::tunnel
