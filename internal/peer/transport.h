// The peer transport: carries the virtual network's IPv4 packets between this computer and the
// other members of its networks for the life of one server session. It keeps the peer table
// (one PeerLink per online member, each with its secure Channel), seals every datagram on that
// channel and sends it straight to the peer over its own socket while a direct path is alive,
// else through the server as a relay frame.
//
// Locks: mu_ (the transport lock) guards peers_, cache_ and every field of every PeerLink. It is
// taken after the engine lock (update runs under it) and before a channel's own lock (receive
// opens under it); nothing takes the engine lock while holding it. Sealing and writing happen
// outside it on copies taken under it. outboundMu_ (packets read from the adapter) is taken
// before mu_.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "link/packet_conn.h"
#include "peer/local_networks.h"
#include "protocol/records.h"
#include "protocol/relay_frames.h"
#include "protocol/wire.h"
#include "secure/channel.h"
#include "secure/session.h"
#include "serverlist/store.h"
#include "tunnel/packet_batch.h"
#include "tunnel/packet_device.h"

namespace velmor::peer {

inline constexpr std::string_view kErrPeerCacheExhausted =
    "peer session cache exhausted; reconnect required";

// Peer datagram kinds: the kind byte inside every sealed packet.
enum peerKind : std::uint8_t {
  kKindTunnel = 0,          // one IPv4 packet; either path
  kKindProbe = 1,           // empty; direct only, answered with kKindProbeAnswer
  kKindProbeAnswer = 2,     // empty; direct
  kKindLanList = 3,         // LAN address list; relay only, not on GRE
  kKindLatencyRequest = 4,  // 16 random bytes; either path, answered
  kKindLatencyAnswer = 5,   // the request's 16 bytes; either path
  kKindLanListGre = 6,      // LAN address list; relay only, on GRE
  kKindDirectoryChunk = 7,  // a piece of the signed server directory; relay only
};

inline constexpr std::size_t kPeerCacheLimit = 4096;
inline constexpr std::size_t kMaxTunnelPacketBytes = 1400;
inline constexpr auto kDirectPathLifetime = std::chrono::seconds(10);
inline constexpr auto kMaintenanceInterval = std::chrono::seconds(3);
inline constexpr auto kNetworkRefreshInterval = std::chrono::seconds(15);
// Every fifth maintenance tick the LAN addresses and the directory are announced.
inline constexpr std::uint64_t kAnnounceEveryTicks = 5;

using TimePoint = core::Clock::time_point;
using LatencyToken = std::array<std::uint8_t, 16>;

struct LatencyProbe {
  TimePoint sent{};
  std::string route;  // route key when the request was sent
};

struct LatencySample {
  TimePoint at{};
  std::string route;
  std::int64_t milliseconds = 0;
};

// One peer device with one announced key; fields guarded by the transport's mu_.
struct PeerLink {
  core::Bytes directoryParts;  // directory being reassembled from chunks
  bool reassembling = false;
  std::size_t directorySize = 0;
  TimePoint directoryStarted{};
  std::map<LatencyToken, LatencyProbe> pending;
  LatencySample latency;
  std::vector<link::UdpAddr> lan;  // the peer's LAN addresses, as announced and filtered
  protocol::DeviceInfo info;
  std::optional<IPv4Bytes> ip;               // info.IP, parsed once per member list
  std::unique_ptr<secure::Channel> channel;  // set once at creation; has its own lock
  TimePoint lastDirect{};                    // zero: never
  std::optional<link::UdpAddr> endpoint;     // the direct address to send to and probe
};

// A copy of what send needs of one peer, taken under mu_.
struct PeerRoute {
  std::shared_ptr<PeerLink> peer;
  std::optional<link::UdpAddr> endpoint;
  TimePoint directAt{};
};

// A copy of what a maintenance tick needs of one peer, taken under mu_.
struct ProbeTarget {
  std::shared_ptr<PeerLink> peer;
  std::vector<link::UdpAddr> addresses;  // its LAN addresses, then its endpoint
};

// Writes received IPv4 packets to the virtual adapter in one go; it may change their headers.
using DeliverFunc = std::function<core::Error(std::span<const std::span<std::uint8_t>> packets)>;
// Counts the bytes of IPv4 packets from the adapter that went out to the peers.
using SentFunc = std::function<void(std::uint64_t bytes)>;
using NowFunc = std::function<TimePoint()>;

// Whether dest counts as broadcast: 255.255.255.255, the virtual block's 10.204.255.255, or
// multicast (first octet 224 to 239).
bool isBroadcast(const std::array<std::uint8_t, 4>& dest);

class Transport {
 public:
  // Own session, server wire, the server's address text (host:port), the deliver function and
  // this device as the server described it at login. Opens the UDP socket; without one the
  // transport works by relay only.
  static std::shared_ptr<Transport> newTransport(secure::Session session,
                                                 std::shared_ptr<protocol::Wire> wire,
                                                 const std::string& serverAddress,
                                                 DeliverFunc deliver, protocol::DeviceInfo self,
                                                 NowFunc now = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Fitting to the carrier and the proxy, done by the session before run starts.
  void dropSocket();              // closes the UDP socket: peer traffic only through the server
  void dropServerAddress();       // no discovery datagrams
  void setLocalOnly(bool value);  // direct paths only to addresses on this computer's networks
  void setGre(bool value);
  void setSocket(std::unique_ptr<link::PacketConn> socket);
  void setCatalog(std::shared_ptr<serverlist::Store> catalog);
  // The adapter whose packets go to the peers: run reads it in a task of its own, and every
  // delivery is followed by what the computer answered meanwhile. Without one nothing is sent
  // from the adapter.
  void setDevice(std::shared_ptr<tunnel::PacketDevice> device, SentFunc sent);
  // Replaces the local-network list (tests); never set in normal operation.
  void setLanNetworks(std::function<std::vector<LocalNetwork>()> source);

  // The engine's network list after every overview and member list; under the engine lock.
  core::Error update(const std::vector<protocol::NetworkInfo>& networks);
  // Every packet of one read from the adapter, each checked and routed on its own, sealed where
  // it lies and sent with as few system calls as the paths allow.
  core::Error send(tunnel::PacketBatch& batch);
  // Hands the packets to the adapter through the deliver function, then sends what the adapter
  // has for the peers now: the computer answers some packets while they are written (a ping, a
  // stream's acknowledgements), and this spares them the wait until the reader task wakes up.
  // The socket read loop, and the session for the packets the server relayed.
  core::Error deliver(std::span<const std::span<std::uint8_t>> packets);
  // One peer datagram, from the socket (with its source) or relayed by the server (none). May
  // decrypt in place. With a sink, tunnel packets are collected there (they point into the
  // datagram) to be delivered together; without, one is delivered at once as a batch of one.
  core::Error receive(std::span<std::uint8_t> datagram, const std::optional<link::UdpAddr>& source,
                      std::vector<std::span<std::uint8_t>>* sink = nullptr);
  // The read loop and its helpers; a task of the session, until ctx ends or the socket fails.
  void run(const core::Context& ctx);

  struct PeerCounts {
    std::int64_t direct = 0;  // peers heard directly in the last 10 s
    std::int64_t total = 0;   // peers in the table
  };
  PeerCounts counts() const;

  // The current local networks: the override when set, else the latest snapshot.
  std::vector<LocalNetwork> networks() const;
  void refreshNetworks(const std::function<std::vector<LocalNetwork>()>& source);

  // Fills Connection and LatencyMS of every member from the peer table (the engine's snapshot
  // copy, while connected).
  void annotate(std::vector<protocol::NetworkInfo>& networks) const;

  // The LAN addresses last accepted from a peer (for inspection).
  std::vector<link::UdpAddr> lanOf(const std::string& id) const;

  bool hasSocket() const { return udp_ != nullptr; }
  std::optional<link::UdpAddr> socketAddress() const;

 private:
  Transport(secure::Session session, std::shared_ptr<protocol::Wire> wire, DeliverFunc deliver,
            protocol::DeviceInfo self, NowFunc now);

  // update, for one member, with mu_ held; an error ends update.
  core::Error updateMember(const protocol::DeviceInfo& device, std::vector<std::string>& present);
  // The peer's direct path is alive: an endpoint and a datagram less than 10 s ago.
  bool alive(const PeerLink& peer, TimePoint now) const;
  bool stale(TimePoint lastDirect, TimePoint now) const;

  // Datagrams for one endpoint gathered from a batch, to go out together.
  struct DirectBatch {
    link::UdpAddr to;
    PeerRoute route;
    std::vector<core::ByteView> datagrams;
    std::vector<std::span<std::uint8_t>> frames;  // the same, with room for a frame header
  };
  // Adds a sealed packet to the relay frames of a batch, sending those first when it would not
  // fit with them.
  core::Error addRelay(protocol::RelayFrames& relay, core::ByteView sealed);
  core::Error flushRelay(protocol::RelayFrames& relay);
  // The routes of one packet from the adapter; none when it is dropped. Takes mu_.
  void routesFor(core::ByteView packet, std::vector<PeerRoute>& routes);
  core::Error flushDirect(DirectBatch& direct);
  void directFailed(const PeerRoute& route);

  // Seals a copy of packet for each of its routes and sends it on its own (a broadcast).
  core::Error sendCopies(core::ByteView packet, const std::vector<PeerRoute>& routes);
  // Seals kind and payload for one peer and sends it as a relay frame.
  core::Error sendRelay(PeerLink& peer, std::uint8_t kind, core::ByteView payload);
  // Seals kind and payload and writes it to addr over the socket.
  core::Error sendDirect(PeerLink& peer, std::uint8_t kind, core::ByteView payload,
                         const link::UdpAddr& addr);
  // Sends an already sealed packet, kept at buffer[kFrameHeaderSize..], as a relay frame.
  core::Error relaySealed(std::span<std::uint8_t> buffer, std::size_t sealedSize);

  // receive's last step, outside mu_.
  core::Error dispatch(const std::shared_ptr<PeerLink>& peer,
                       const std::optional<IPv4Bytes>& peerIP, std::uint8_t kind,
                       std::span<std::uint8_t> payload, const std::optional<link::UdpAddr>& source,
                       std::vector<std::span<std::uint8_t>>* sink);
  core::Error deliverTunnel(const std::optional<IPv4Bytes>& peerIP, std::span<std::uint8_t> payload,
                            std::vector<std::span<std::uint8_t>>* sink);
  // The socket read loop of run.
  void readLoop();
  // The task of run that reads the adapter; an error ends run.
  void deviceReader(const core::Context& ctx);
  // With outboundMu_ held: what the adapter has for the peers now, sent.
  core::Error sendReady();
  // Whether the peer's direct path switches to source; with mu_ held.
  bool preferDirect(const PeerLink& peer, const link::UdpAddr& source, TimePoint now) const;

  // Direct paths, LAN discovery and latency.
  void announceLAN();
  void acceptLAN(PeerLink& peer, std::span<const std::uint8_t> payload);
  void probe(PeerLink& peer, const link::UdpAddr& address);
  void measure(PeerLink& peer);
  void latency(PeerLink& peer, std::uint8_t kind, std::span<const std::uint8_t> payload,
               const std::optional<link::UdpAddr>& source);
  // "relay", or the endpoint's text while the direct path is alive; with mu_ held.
  std::string routeKey(const PeerLink& peer, TimePoint now) const;
  std::string routeLabel(const PeerLink& peer, TimePoint now,
                         const std::vector<LocalNetwork>& networks) const;

  // Passing the signed server directory between peers, by relay only.
  void announceDirectory();
  void receiveDirectory(PeerLink& peer, std::span<const std::uint8_t> chunk);

  // The tasks of run.
  void maintain(const core::Context& ctx);
  void watchNetworks(const core::Context& ctx);
  void sendDiscovery();

  const secure::Session session_;
  const protocol::DeviceInfo self_;
  const std::shared_ptr<protocol::Wire> wire_;
  const DeliverFunc deliver_;
  const NowFunc now_;
  const core::Bytes token_;  // the discovery token
  const std::optional<std::array<std::uint8_t, 4>> selfIP_;

  // Set by the session before run starts, then only read.
  std::shared_ptr<serverlist::Store> catalog_;
  bool localOnly_ = false;
  bool gre_ = false;
  std::function<std::vector<LocalNetwork>()> lanNetworks_;
  std::unique_ptr<link::PacketConn> udp_;
  std::optional<link::UdpAddr> server_;
  std::shared_ptr<tunnel::PacketDevice> device_;
  SentFunc sent_;

  // Reading the adapter and sending what was read take turns under it, so packets leave in the
  // order the adapter gave them, whichever task sends them. Taken before mu_, never after it.
  std::mutex outboundMu_;
  tunnel::PacketBatch outbound_;  // guarded by outboundMu_

  mutable std::mutex snapshotMu_;  // taken alone, only to swap or copy the reference
  std::shared_ptr<const std::vector<LocalNetwork>> localSnapshot_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PeerLink>, std::less<>> peers_;  // by device ID
  std::map<std::string, std::shared_ptr<PeerLink>> cache_;  // by device ID + raw Ephemeral
};

}  // namespace velmor::peer
