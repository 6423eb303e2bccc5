// PacketBatch: the IPv4 packets of one read from the adapter, each in a slot of its own with
// room in front and behind, so that the peer transport can seal a packet where it lies and send
// it with its frame header without another copy. Slots come from one arena allocated once; a
// batch is reused read after read and never allocates per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmor::tunnel {

class PacketBatch {
 public:
  // Room in front of every packet: a relay frame header and a sealed packet's prefix fit.
  static constexpr std::size_t kHeadroom = 96;
  // The largest packet a slot holds; the adapter's MTU is well below it.
  static constexpr std::size_t kMaxPacket = 1500;
  // Room behind every packet: a sealed packet's tag fits.
  static constexpr std::size_t kTailroom = 32;
  static constexpr std::size_t kSlotBytes = kHeadroom + kMaxPacket + kTailroom;
  // Packets of one read; a large segment cut into more goes on in the next batch.
  static constexpr std::size_t kSlots = 128;

  PacketBatch() : arena_(kSlots * kSlotBytes) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kSlots; }
  void clear() { count_ = 0; }

  // Where the next packet goes (kMaxPacket bytes); only valid while !full().
  std::span<std::uint8_t> next() { return {slotStart(count_) + kHeadroom, kMaxPacket}; }
  // Keeps the next packet with its length.
  void commit(std::size_t length) { lengths_[count_++] = static_cast<std::uint16_t>(length); }
  // Adds a copy of packet; false when the batch is full or the packet too large.
  bool push(std::span<const std::uint8_t> packet);

  std::span<std::uint8_t> packet(std::size_t i) { return {slotStart(i) + kHeadroom, lengths_[i]}; }
  std::span<const std::uint8_t> packet(std::size_t i) const {
    return {arena_.data() + i * kSlotBytes + kHeadroom, lengths_[i]};
  }
  // The whole slot of packet i; the packet starts at kHeadroom.
  std::span<std::uint8_t> slot(std::size_t i) { return {slotStart(i), kSlotBytes}; }

 private:
  std::uint8_t* slotStart(std::size_t i) { return arena_.data() + i * kSlotBytes; }

  std::vector<std::uint8_t> arena_;
  std::array<std::uint16_t, kSlots> lengths_{};
  std::size_t count_ = 0;
};

inline bool PacketBatch::push(std::span<const std::uint8_t> packet) {
  if (full() || packet.size() > kMaxPacket) return false;
  auto room = next();
  std::copy(packet.begin(), packet.end(), room.begin());
  commit(packet.size());
  return true;
}

}  // namespace velmor::tunnel
