// Passing the signed server directory between peers, so that a computer whose server handed it
// an older list learns newer ones from its peers. The document travels sealed, by relay only, in
// chunks of 1000 bytes behind an 8-byte header (offset, total length); the store accepts it only
// when it verifies against the trust root it already holds.
#include <chrono>

#include "core/bytes.h"
#include "core/json.h"
#include "peer/transport.h"

namespace velmor::peer {
namespace {

constexpr std::size_t kChunkDataBytes = 1000;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kMaxDocumentBytes = 65536;
constexpr auto kReassemblyLimit = std::chrono::seconds(30);

}  // namespace

// The maintenance task, every 15 s. A failed seal or send stops the whole announcement; the
// next one starts over.
void Transport::announceDirectory() {
  if (!catalog_) return;
  const auto current = catalog_->Current(std::chrono::system_clock::now());
  if (!current) return;
  const std::string document = core::json::Encode(current->envelope);
  if (document.empty() || document.size() > kMaxDocumentBytes) return;
  std::vector<std::shared_ptr<PeerLink>> peers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, peer] : peers_) peers.push_back(peer);
  }
  std::uint8_t chunk[kChunkHeaderBytes + kChunkDataBytes];
  for (const auto& peer : peers)
    for (std::size_t offset = 0; offset < document.size(); offset += kChunkDataBytes) {
      const std::size_t n = std::min(kChunkDataBytes, document.size() - offset);
      core::put_be32(chunk, static_cast<std::uint32_t>(offset));
      core::put_be32(chunk + 4, static_cast<std::uint32_t>(document.size()));
      std::memcpy(chunk + kChunkHeaderBytes, document.data() + offset, n);
      if (sendRelay(*peer, kKindDirectoryChunk, core::ByteView(chunk, kChunkHeaderBytes + n)))
        return;
    }
}

// receive's dispatch, for a chunk that came by relay.
void Transport::receiveDirectory(PeerLink& peer, std::span<const std::uint8_t> chunk) {
  if (!catalog_ || chunk.size() <= kChunkHeaderBytes ||
      chunk.size() > kChunkHeaderBytes + kChunkDataBytes)
    return;
  const std::uint32_t offset = core::get_be32(chunk.data());
  const std::uint32_t total = core::get_be32(chunk.data() + 4);
  if (total == 0 || total > kMaxDocumentBytes) return;
  const auto data = chunk.subspan(kChunkHeaderBytes);

  core::Bytes document;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = now_();
    if (offset == 0) {
      peer.directoryParts.clear();
      peer.directoryParts.reserve(total);
      peer.directorySize = total;
      peer.directoryStarted = now;
      peer.reassembling = true;
    }
    if (!peer.reassembling || total != peer.directorySize || offset != peer.directoryParts.size() ||
        peer.directoryParts.size() + data.size() > total ||
        now - peer.directoryStarted > kReassemblyLimit) {
      peer.reassembling = false;
      peer.directoryParts = core::Bytes();
      return;
    }
    peer.directoryParts.insert(peer.directoryParts.end(), data.begin(), data.end());
    if (peer.directoryParts.size() != total) return;
    document = std::move(peer.directoryParts);
    peer.directoryParts = core::Bytes();
    peer.reassembling = false;
  }
  serverlist::Envelope envelope;
  if (core::json::Decode(core::as_text(document), envelope)) return;
  (void)catalog_->accept({}, std::chrono::system_clock::now(), false, envelope);
}

}  // namespace velmor::peer
