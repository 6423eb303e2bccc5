// A device's batch calls in the shapes the tests ask for: one packet written, and what waits
// read after waiting for it.
#pragma once

#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "tunnel/packet_batch.h"
#include "tunnel/packet_device.h"

namespace velmor::tunnel::test {

// A write of a batch of one.
inline core::Error writeOne(PacketDevice& device, core::Bytes packet) {
  const std::span<std::uint8_t> one(packet);
  return device.WritePackets({&one, 1});
}

// Waits for packets, then takes what waits (at least one); the first error of either.
inline core::Result<std::vector<core::Bytes>> readWaiting(PacketDevice& device,
                                                          const core::Context& ctx) {
  PacketBatch batch;
  do {
    if (auto err = device.WaitReadable(ctx)) return err;
    if (auto err = device.ReadReady(batch)) return err;
  } while (batch.empty());
  std::vector<core::Bytes> packets;
  for (std::size_t i = 0; i < batch.size(); ++i)
    packets.emplace_back(batch.packet(i).begin(), batch.packet(i).end());
  return packets;
}

}  // namespace velmor::tunnel::test
