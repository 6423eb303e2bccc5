// The transport's tasks for one server session: the socket read loop (this task), the adapter
// reader, the network watcher, the closer and the 3-second maintenance ticks.
#include <algorithm>

#include "core/task_group.h"
#include "peer/transport.h"
#include "protocol/discovery.h"

namespace velmor::peer {

// A task of the session, until ctx ends, the socket or the adapter fails or a delivery fails.
// Ending it in any way closes the socket and the server wire, which ends the session too.
void Transport::run(const core::Context& ctx) {
  const core::Context child = ctx.WithCancel();
  core::TaskGroup tasks;
  tasks.Go([this, child] { watchNetworks(child); });
  tasks.Go([this, child] {
    child.Wait();
    if (udp_) udp_->Close();
    wire_->Close();
  });
  tasks.Go([this, child] { maintain(child); });
  if (device_) {
    tasks.Go([this, child] {
      deviceReader(child);
      child.Cancel();
    });
  }

  if (udp_) {
    readLoop();
  } else {
    child.Wait();
  }
  child.Cancel();
  tasks.Wait();
}

// Each read may bring several datagrams from one source that the kernel joined; their tunnel
// packets go to the adapter together once all of them are opened. Stops at the first read
// error, or when a delivery fails.
void Transport::readLoop() {
  // A joined read holds up to 64 KiB; no valid peer datagram is longer than 1489 bytes.
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::span<std::uint8_t>> packets;
  link::UdpAddr from;
  for (;;) {
    std::size_t segment = 0;
    auto n = udp_->ReadJoined(buffer, from, segment);
    if (!n) return;
    if (segment == 0) continue;  // an empty datagram is no peer datagram
    packets.clear();
    core::Error err;
    for (std::size_t off = 0; off < *n && !err; off += segment) {
      const std::size_t len = std::min(segment, *n - off);
      err = receive(std::span<std::uint8_t>(buffer.data() + off, len), from, &packets);
    }
    if (!err && !packets.empty()) err = deliver(packets);
    if (err && !core::is_cancelled(err)) return;
  }
}

void Transport::watchNetworks(const core::Context& ctx) {
  while (ctx.SleepFor(kNetworkRefreshInterval)) refreshNetworks(localNetworks);
}

// Every 3 s, starting at once: announcements every fifth tick, the discovery datagram, then
// latency and probes for every peer in turn.
void Transport::maintain(const core::Context& ctx) {
  for (std::uint64_t tick = 0;; ++tick) {
    if (ctx.Done()) return;
    if (tick % kAnnounceEveryTicks == 0) {
      announceLAN();
      announceDirectory();
    }
    sendDiscovery();
    std::vector<ProbeTarget> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, peer] : peers_) {
        ProbeTarget target{peer, peer->lan};
        if (peer->endpoint) target.addresses.push_back(*peer->endpoint);
        targets.push_back(std::move(target));
      }
    }
    for (const auto& target : targets) {
      if (ctx.Done()) return;
      measure(*target.peer);
      for (const auto& address : target.addresses) probe(*target.peer, address);
    }
    if (!ctx.SleepFor(kMaintenanceInterval)) return;
  }
}

// Lets the server see this computer's public UDP address; errors are of no consequence.
void Transport::sendDiscovery() {
  if (!udp_ || !server_) return;
  if (const auto datagram = protocol::EncodeDiscovery(token_))
    (void)udp_->WriteTo(*datagram, *server_);
}

}  // namespace velmor::peer
