// Channel: the per-peer state that seals packets to one peer and opens packets from it — two
// directional AES-256-GCM keys, the send counter and the 64-counter replay window. Made by
// Session::Peer; one per peer and peer Hello.
//
// Concurrency: Seal and Open may be called from any task (adapter reader, maintenance, receive
// path) at once; each holds the channel's own lock for its whole run and takes no other lock,
// so the transport may call them while holding its table lock (transport -> channel).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/bytes.h"
#include "core/result.h"
#include "secure/gcm.h"
#include "secure/packet.h"
#include "secure/packet_keys.h"
#include "secure/replay_window.h"

namespace velmor::secure {

class Channel {
 public:
  using Routing = std::array<std::uint8_t, kRoutingSize>;

  struct Opened {
    std::uint8_t kind = 0;
    core::Bytes payload;
  };
  struct OpenedView {
    std::uint8_t kind = 0;
    std::span<std::uint8_t> payload;  // inside the buffer given to OpenInPlace
  };

  // A channel with the given directional keys and routing prefixes (header: own ID || peer
  // ID; reverse: peer ID || own ID). Session::Peer derives them; fuzz targets use this to make
  // fresh channels with fixed keys cheaply.
  static core::Result<std::unique_ptr<Channel>> New(const EVP_CIPHER* cipher,
                                                    const SecretKey& tx_key,
                                                    const SecretKey& rx_key, const Routing& header,
                                                    const Routing& reverse);

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // A new packet to the peer carrying kind and payload (at most kMaxPayloadSize bytes). Each
  // successful call consumes one counter, even if the packet is never sent.
  core::Result<core::Bytes> Seal(std::uint8_t kind, core::ByteView payload);
  // The same without a copy: the caller has put the payload at buffer[kPayloadOffset] and
  // leaves room for the prefix in front and the tag behind (buffer.size() >= kOverheadSize +
  // payload_size). Writes the prefix, kind, ciphertext and tag in place and returns the sealed
  // length, kOverheadSize + payload_size, counted from buffer[0].
  core::Result<std::size_t> SealInPlace(std::uint8_t kind, std::span<std::uint8_t> buffer,
                                        std::size_t payload_size);

  // Kind and payload of a packet from the peer; "wrong envelope", "replay" or the AEAD's
  // authentication error otherwise. A failure leaves the replay window as it was.
  core::Result<Opened> Open(core::ByteView packet);
  // The same, decrypting in place: the payload returned points into packet. After a failure
  // the ciphertext in packet may have been wiped.
  core::Result<OpenedView> OpenInPlace(std::span<std::uint8_t> packet);

 private:
  Channel(Gcm tx, Gcm rx, const Routing& header, const Routing& reverse)
      : tx_(std::move(tx)), rx_(std::move(rx)), header_(header), reverse_(reverse) {}

  // Checks, decrypts packet[kKindOffset, size - kTagSize) into out and accepts its counter.
  core::Error open(core::ByteView packet, std::uint8_t* out);

  std::mutex mu_;  // guards everything below that is not const
  Gcm tx_;
  Gcm rx_;
  std::uint64_t send_ = 0;  // counter of the last packet sealed
  ReplayWindow window_;
  const Routing header_;   // own device ID || peer device ID: the prefix of what we seal
  const Routing reverse_;  // peer device ID || own device ID: the prefix of what we accept
};

}  // namespace velmor::secure
