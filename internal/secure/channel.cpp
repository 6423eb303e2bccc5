// Outbound: prefix (routing, next counter) -> nonce from the counter -> encrypt kind and payload
// in place with the prefix as additional data -> tag. Inbound: envelope check -> replay test
// -> decrypt and authenticate -> window update. Both run under mu_.
#include "secure/channel.h"

#include <cstring>
#include <limits>

#include "secure/errors.h"

namespace velmor::secure {
namespace {

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Four zero bytes followed by the counter as it stands in the packet.
Nonce nonce_of(const std::uint8_t* packet) {
  // Zero-initialised, which gives the four leading zero bytes.
  Nonce nonce{};
  // The counter bytes are copied as they stand (big-endian), so sender and receiver build the same
  // nonce from the prefix alone.
  std::memcpy(nonce.data() + 4, packet + kCounterOffset, 8);
  return nonce;
}

}  // namespace

// Builds a sealing context from tx_key and an opening context from rx_key, and fails if either one
// cannot be made.
core::Result<std::unique_ptr<Channel>> Channel::New(const EVP_CIPHER* cipher,
                                                    const SecretKey& tx_key,
                                                    const SecretKey& rx_key, const Routing& header,
                                                    const Routing& reverse) {
  auto tx = Gcm::New(cipher, tx_key, Gcm::Direction::seal);
  if (!tx) return tx.error();
  auto rx = Gcm::New(cipher, rx_key, Gcm::Direction::open);
  if (!rx) return rx.error();
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Channel>(new Channel(std::move(*tx), std::move(*rx), header, reverse));
}

core::Result<core::Bytes> Channel::Seal(std::uint8_t kind, core::ByteView payload) {
  if (payload.size() > kMaxPayloadSize) return ErrPacketLimit();
  // Sized exactly: a 100-byte payload gives 89 + 100 = 189 bytes. The payload goes at offset 73
  // and SealInPlace fills in the rest around it.
  core::Bytes packet(kOverheadSize + payload.size());
  std::copy(payload.begin(), payload.end(), packet.begin() + kPayloadOffset);
  auto sealed = SealInPlace(kind, packet, payload.size());
  if (!sealed) return sealed.error();
  return packet;
}

core::Result<std::size_t> Channel::SealInPlace(std::uint8_t kind, std::span<std::uint8_t> buffer,
                                               std::size_t payload_size) {
  if (payload_size > kMaxPayloadSize) return ErrPacketLimit();
  if (buffer.size() < kOverheadSize + payload_size)
    return core::Error::New("secure: buffer too small for a sealed packet");
  std::uint8_t* p = buffer.data();
  // header_ is const, so the routing prefix is written before the lock is taken.
  std::memcpy(p, header_.data(), header_.size());
  p[kKindOffset] = kind;
  std::lock_guard lock(mu_);
  // Counter 0 is refused by the receiver's window, so the channel stops at the maximum rather than
  // wrapping.
  if (send_ == std::numeric_limits<std::uint64_t>::max()) return ErrPacketLimit();
  // send_ starts at 0, so the first packet carries counter 1.
  std::uint64_t counter = send_ + 1;
  core::put_be64(p + kCounterOffset, counter);
  Nonce nonce = nonce_of(p);
  // The kind byte and payload are encrypted over themselves, and the tag lands right after the
  // payload.
  core::ByteView plain(p + kKindOffset, 1 + payload_size);
  if (auto err = tx_.Seal(nonce.data(), core::ByteView(p, kPrefixSize), plain, p + kKindOffset,
                          p + kPayloadOffset + payload_size))
    return err;
  // send_ moves only after encryption succeeded.
  send_ = counter;
  return kOverheadSize + payload_size;
}

core::Result<Channel::Opened> Channel::Open(core::ByteView packet) {
  // Checked here before the subtraction below, which would underflow for a packet shorter than
  // prefix plus tag. A 189-byte packet gives 101 bytes: the kind and 100 payload bytes.
  if (packet.size() < kMinSealedSize || packet.size() > kMaxSealedSize) return ErrWrongEnvelope();
  core::Bytes plain(packet.size() - kPrefixSize - kTagSize);
  if (auto err = open(packet, plain.data())) return err;
  Opened opened{plain[0], {}};
  // Dropping the kind byte shifts the payload to the front of the buffer.
  plain.erase(plain.begin());
  opened.payload = std::move(plain);
  return opened;
}

core::Result<Channel::OpenedView> Channel::OpenInPlace(std::span<std::uint8_t> packet) {
  // Checked before pointing into the packet: a short buffer has no byte 72.
  if (packet.size() < kMinSealedSize || packet.size() > kMaxSealedSize) return ErrWrongEnvelope();
  if (auto err = open(packet, packet.data() + kKindOffset)) return err;
  // The payload starts at 73 and has size - 89 bytes, leaving out the kind byte and the tag.
  return OpenedView{packet[kKindOffset],
                    packet.subspan(kPayloadOffset, packet.size() - kOverheadSize)};
}

core::Error Channel::open(core::ByteView packet, std::uint8_t* out) {
  // The first 64 bytes must read peer ID then own ID. Otherwise the packet was not sealed by this
  // peer for this side.
  if (packet.size() < kMinSealedSize || packet.size() > kMaxSealedSize ||
      std::memcmp(packet.data(), reverse_.data(), reverse_.size()) != 0)
    return ErrWrongEnvelope();
  // Read from bytes not yet authenticated; until Open succeeds, it only serves the window test and
  // the nonce.
  std::uint64_t counter = core::get_be64(packet.data() + kCounterOffset);
  // The lock is held from Admits through Accept, so two tasks opening the same counter cannot both
  // pass the window test.
  std::lock_guard lock(mu_);
  if (!window_.Admits(counter)) return ErrReplay();
  Nonce nonce = nonce_of(packet.data());
  // The ciphertext is bytes [72, size - 16): the kind byte and the payload.
  core::ByteView sealed = packet.subspan(kKindOffset, packet.size() - kPrefixSize - kTagSize);
  if (auto err = rx_.Open(nonce.data(), packet.first(kPrefixSize), sealed, out,
                          packet.data() + packet.size() - kTagSize))
    return err;
  // Reached only after authentication, so a forged counter never moves the window.
  window_.Accept(counter);
  return {};
}

}  // namespace velmor::secure
