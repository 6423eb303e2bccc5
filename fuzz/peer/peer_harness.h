// One peer transport with fixed keys for the fuzz targets of the inbound peer path. This
// computer is B of the fixed pair, the one peer in its table is A; both ends hold real channels,
// so what A seals reaches the dispatch by kind. Nothing leaves the process: the server wire and
// the UDP socket only collect what the transport writes, and the clock moves only when told.
//
// Every finding the harness can see ends the process:
//   - receive reports an error (the deliver function never fails here);
//   - a packet reaches the adapter that A did not seal exactly once, that is not IPv4, that
//     names another source than A's address or another destination than this computer (or a
//     broadcast), or that is larger than the transport allows;
//   - the transport writes a datagram that A cannot open, or one of a kind it may not send;
//   - the LAN list kept for A is longer than 8 or holds an address outside this computer's LANs;
//   - the server directory held afterwards is neither the one the server gave nor the newer
//     one signed here.
#pragma once

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../secure/fixed_pair.h"
#include "core/crypto.h"
#include "core/json.h"
#include "peer/local_networks.h"
#include "peer/transport.h"
#include "protocol/frame.h"
#include "protocol/ipv4.h"
#include "protocol/wire.h"
#include "serverlist/envelope.h"
#include "serverlist/store.h"

namespace velmor::peer::fuzzing {

using secure::fuzzing::SessionA;
using secure::fuzzing::SessionB;

inline constexpr char kAddressA[] = "10.204.0.2";
inline constexpr char kAddressB[] = "10.204.0.3";
inline constexpr std::size_t kChunkData = 1000;

// The sources a direct datagram can come from: on this computer's LAN, another private
// address, a public one and loopback.
inline const std::array<link::UdpAddr, 4>& directSources() {
  static const std::array<link::UdpAddr, 4> sources = {
      *link::UdpAddr::Parse("192.168.7.20", 40000), *link::UdpAddr::Parse("172.16.5.5", 40001),
      *link::UdpAddr::Parse("203.0.113.7", 40002), *link::UdpAddr::Parse("127.0.0.1", 40003)};
  return sources;
}

// This computer's LANs: 192.168.7.0/24 (as .1) and 10.9.0.0/16 (as .1.1).
inline std::vector<LocalNetwork> fixedNetworks() {
  return {LocalNetwork{{192, 168, 7, 1}, {255, 255, 255, 0}},
          LocalNetwork{{10, 9, 1, 1}, {255, 255, 0, 0}}};
}

// A stream that collects what is written and has nothing to read.
class SinkConn final : public core::Conn {
 public:
  core::Result<std::size_t> Read(std::span<std::uint8_t>) override { return core::ErrEOF(); }
  core::Result<std::size_t> Write(core::ByteView buf) override {
    written.insert(written.end(), buf.begin(), buf.end());
    return buf.size();
  }
  core::Error Close() override { return {}; }
  core::Error SetReadDeadline(core::Clock::time_point) override { return {}; }
  core::Error SetWriteDeadline(core::Clock::time_point) override { return {}; }
  std::string LocalAddress() const override { return "127.0.0.1:1"; }
  std::string RemoteAddress() const override { return "127.0.0.1:9"; }
  core::Bytes written;
};

// A datagram socket that collects what is sent and never receives.
class SinkSocket final : public link::PacketConn {
 public:
  core::Result<std::size_t> ReadFrom(std::span<std::uint8_t>, link::UdpAddr&) override {
    return core::ErrClosed();
  }
  core::Result<std::optional<std::size_t>> TryReadFrom(std::span<std::uint8_t>,
                                                       link::UdpAddr&) override {
    return std::optional<std::size_t>();
  }
  core::Result<std::size_t> WriteTo(core::ByteView payload, const link::UdpAddr&) override {
    sent.emplace_back(payload.begin(), payload.end());
    return payload.size();
  }
  link::UdpAddr LocalAddr() const override { return *link::UdpAddr::Parse("0.0.0.0", 45000); }
  core::Error Close() override { return {}; }
  core::Error SetReadDeadline(core::Clock::time_point) override { return {}; }
  core::Error SetWriteDeadline(core::Clock::time_point) override { return {}; }
  core::Error SetReadBuffer(int) override { return {}; }
  core::Error SetWriteBuffer(int) override { return {}; }
  int PollFd() const override { return -1; }
  std::vector<core::Bytes> sent;
};

// Now on the wall clock, fixed for the run: the directory store checks validity against the
// system's wall clock.
inline std::int64_t wallSeconds() {
  static const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  return now;
}

// The directory signer of this deployment, with the revision the server gave at login (1) and a
// newer one (2) that peers may hand over in chunks.
struct SignedDirectories {
  core::Bytes key = *core::ed25519_key_from_seed(core::Bytes(32, 0x77));
  serverlist::Envelope first, second;
  std::string secondText;  // the envelope as it travels between peers

  core::Bytes root() const { return core::Bytes(key.begin() + core::kEd25519SeedSize, key.end()); }

  serverlist::Envelope sign(std::uint64_t version) const {
    serverlist::Directory d;
    d.Version = version;
    d.IssuedAt = wallSeconds() - 3600;
    d.ExpiresAt = wallSeconds() + 86400;
    d.Servers = {serverlist::Server{"eu-1", "198.51.100.7:443", std::string(64, 'a'), {"tcp"}}};
    serverlist::Envelope e;
    e.Payload = core::to_bytes(core::json::Encode(d));
    e.Signature = *core::ed25519_sign(key, serverlist::SignedMessage(e.Payload));
    return e;
  }

  SignedDirectories() : first(sign(1)), second(sign(2)), secondText(core::json::Encode(second)) {}
};

inline const SignedDirectories& directories() {
  static const SignedDirectories d;
  return d;
}

inline protocol::DeviceInfo deviceInfo(const secure::Session& s, const char* ip) {
  protocol::DeviceInfo d;
  d.ID = s.ID();
  d.IP = ip;
  d.Name = ip;
  d.Online = true;
  d.Secure = s.Hello();
  return d;
}

// Which way a transport is fitted, as the session fits it to the carrier and the proxy.
struct Fitting {
  bool gre = false;
  bool localOnly = false;
  bool socket = true;
  bool catalog = true;
};

class PeerHarness {
 public:
  explicit PeerHarness(const Fitting& fitting) {
    auto sink = std::make_unique<SinkConn>();
    wireSink_ = sink.get();
    auto wire = std::make_shared<protocol::Wire>(std::move(sink));
    // No server address: resolving one would start a thread per input, and nothing here sends
    // discovery datagrams.
    protocol::DeviceInfo self = deviceInfo(SessionB(), kAddressB);
    self.Discovery = core::Bytes(32, 0x44);
    t_ = Transport::newTransport(
        SessionB(), wire, "",
        [this](std::span<const std::span<std::uint8_t>> packets) {
          for (const auto& p : packets)
            if (auto err = delivered(p)) return err;
          return core::Error();
        },
        self, [this] { return now_; });
    t_->dropSocket();
    if (fitting.socket) {
      auto socket = std::make_unique<SinkSocket>();
      socket_ = socket.get();
      t_->setSocket(std::move(socket));
    }
    t_->setGre(fitting.gre);
    t_->setLocalOnly(fitting.localOnly);
    t_->setLanNetworks(fixedNetworks);
    if (fitting.catalog) {
      catalog_ = *serverlist::OpenStore("", "fuzz");
      const auto& d = directories();
      if (catalog_->accept(d.root(), wallNow(), true, d.first)) std::abort();
      t_->setCatalog(catalog_);
    }
    a_ = std::move(*SessionA().Peer(SessionB().ID(), SessionB().Hello()));
    setPeer("203.0.113.7:40002", true);
  }

  ~PeerHarness() { check(); }

  // The peer table holds A (online, with that endpoint) or nobody.
  void setPeer(const std::string& endpoint, bool online) {
    protocol::DeviceInfo a = deviceInfo(SessionA(), kAddressA);
    a.Endpoint = endpoint;
    a.Online = online;
    protocol::NetworkInfo net;
    net.ID = "n";
    net.Devices = {a, deviceInfo(SessionB(), kAddressB)};
    if (t_->update({net})) std::abort();
  }

  // A datagram as it arrives; path: nullopt is the relay, else the index of a direct source.
  void receive(core::ByteView datagram, std::optional<std::size_t> path) {
    core::Bytes copy(datagram.begin(), datagram.end());
    const std::size_t before = deliveries_;
    const auto source = path ? std::optional(directSources()[*path % directSources().size()])
                             : std::optional<link::UdpAddr>();
    if (t_->receive(copy, source)) std::abort();
    if (deliveries_ != before && !sealedByA_) std::abort();
  }

  // What A seals, arriving by either path; a tunnel packet delivered at most once.
  void receiveSealed(std::uint8_t kind, core::ByteView payload, std::optional<std::size_t> path) {
    auto sealed = a_->Seal(kind, payload);
    if (!sealed) return;  // too large to seal
    last_ = *sealed;
    const std::size_t before = deliveries_;
    sealedByA_ = true;
    receive(*sealed, path);
    sealedByA_ = false;
    if (deliveries_ > before + 1) std::abort();
    lastDelivered_ = deliveries_ > before;
  }

  // The last sealed datagram again: once delivered, the replay window must refuse it. One that
  // was dropped before it was opened (a local-only transport and a public source) may still
  // arrive once.
  void replay(std::optional<std::size_t> path) {
    if (last_.empty()) return;
    const std::size_t before = deliveries_;
    sealedByA_ = !lastDelivered_;
    receive(last_, path);
    sealedByA_ = false;
    if (deliveries_ > before) lastDelivered_ = true;
  }

  // Chunk `index` of the newer directory, exactly as a peer announces it.
  void directoryChunk(std::size_t index) {
    const std::string& doc = directories().secondText;
    const std::size_t offset = index * kChunkData;
    if (offset >= doc.size()) return;
    const std::size_t n = std::min(kChunkData, doc.size() - offset);
    core::Bytes chunk(8 + n);
    putBe32(chunk.data(), static_cast<std::uint32_t>(offset));
    putBe32(chunk.data() + 4, static_cast<std::uint32_t>(doc.size()));
    std::memcpy(chunk.data() + 8, doc.data() + offset, n);
    receiveSealed(kKindDirectoryChunk, chunk, std::nullopt);
  }

  std::size_t directoryChunks() const {
    return (directories().secondText.size() + kChunkData - 1) / kChunkData;
  }

  void advance(std::chrono::seconds d) { now_ += d; }
  std::vector<link::UdpAddr> lanOfA() const { return t_->lanOf(SessionA().ID()); }

 private:
  static void putBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }

  static std::chrono::system_clock::time_point wallNow() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(wallSeconds()));
  }

  core::Error delivered(core::ByteView packet) {
    ++deliveries_;
    auto addrs = protocol::IPv4(packet);
    if (!addrs || packet.size() > kMaxTunnelPacketBytes) std::abort();
    if (addrs->source != std::array<std::uint8_t, 4>{10, 204, 0, 2}) std::abort();
    if (addrs->destination != std::array<std::uint8_t, 4>{10, 204, 0, 3} &&
        !isBroadcast(addrs->destination))
      std::abort();
    return {};
  }

  // What the transport wrote: every datagram opens on A, and is an answer (probe or latency)
  // or its own latency request.
  void check() {
    for (const auto& datagram : socket_ ? socket_->sent : std::vector<core::Bytes>{})
      checkOutgoing(datagram, true);
    core::ByteView stream = wireSink_->written;
    while (!stream.empty()) {
      if (stream.size() < protocol::kFrameHeaderSize) std::abort();
      const std::size_t n = std::size_t{stream[1]} << 8 | stream[2];
      if (stream[0] != protocol::kFrameRelay || stream.size() < 3 + n) std::abort();
      checkOutgoing(stream.subspan(3, n), false);
      stream = stream.subspan(3 + n);
    }
    for (const auto& addr : t_->lanOf(SessionA().ID())) {
      if (!lanAddress(addr.String(), fixedNetworks())) std::abort();
    }
    if (t_->lanOf(SessionA().ID()).size() > 8) std::abort();
    if (catalog_) {
      auto current = catalog_->Current(wallNow());
      if (!current) std::abort();
      if (current->envelope != directories().first && current->envelope != directories().second)
        std::abort();
    }
  }

  void checkOutgoing(core::ByteView datagram, bool direct) {
    auto opened = a_->Open(datagram);
    if (!opened) std::abort();
    const auto kind = opened->kind;
    const bool allowed = kind == kKindLatencyAnswer || kind == kKindLatencyRequest ||
                         (direct && kind == kKindProbeAnswer);
    if (!allowed) std::abort();
  }

  std::shared_ptr<Transport> t_;
  SinkConn* wireSink_ = nullptr;
  SinkSocket* socket_ = nullptr;
  std::shared_ptr<serverlist::Store> catalog_;
  std::unique_ptr<secure::Channel> a_;
  core::Bytes last_;
  TimePoint now_ = TimePoint() + std::chrono::hours(1000);
  std::size_t deliveries_ = 0;
  bool sealedByA_ = false;      // what arrives now may be delivered
  bool lastDelivered_ = false;  // last_ reached the adapter
};

// Reads the input as records: one op byte, a 2-byte big-endian length and that many bytes (cut
// short at the end of the input).
class Records {
 public:
  explicit Records(core::ByteView input) : rest_(input) {}
  bool next(std::uint8_t& op, core::ByteView& body) {
    if (rest_.size() < 3) return false;
    op = rest_[0];
    const std::size_t n =
        std::min<std::size_t>(std::size_t{rest_[1]} << 8 | rest_[2], rest_.size() - 3);
    body = rest_.subspan(3, n);
    rest_ = rest_.subspan(3 + n);
    return true;
  }

 private:
  core::ByteView rest_;
};

}  // namespace velmor::peer::fuzzing
