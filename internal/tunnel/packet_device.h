// PacketDevice: the engine's view of the virtual adapter, a batch at a time. A read yields the
// IPv4 packets that this computer sends into the virtual network and that wait now; a write hands
// packets to this computer as if they had arrived on the adapter. A device that moves one packet
// per call is a device whose batches hold one. The engine can be given any implementation (a test
// device, or a function that opens one), so it never knows which adapter it drives.
#pragma once

#include <cstdint>
#include <span>

#include "core/context.h"
#include "core/error.h"

namespace velmor::tunnel {

class PacketBatch;

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Releases the device; later calls do nothing. May run while another task waits on it.
  virtual void Close() = 0;
  // Waits until packets wait to be read, ctx ends (its error) or the device is closed.
  virtual core::Error WaitReadable(const core::Context& ctx) = 0;
  // Clears out and fills it with the packets waiting now; out stays empty when none do. Several
  // tasks may read; each packet goes to one of them.
  virtual core::Error ReadReady(PacketBatch& out) = 0;
  // Hands the packets to the computer, in order; their headers may be changed on the way.
  virtual core::Error WritePackets(std::span<const std::span<std::uint8_t>> packets) = 0;
};

}  // namespace velmor::tunnel
