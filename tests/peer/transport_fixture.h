// The peer transport under test: this computer's keys and a server wire on a loopback
// connection, peers with keys of their own that seal for it and open what it seals, and a clock
// that moves only when told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../tunnel/packets.h"
#include "core/crypto.h"
#include "core/fd_conn.h"
#include "core/net.h"
#include "link/udp_conn.h"
#include "peer/transport.h"
#include "protocol/frame.h"
#include "protocol/wire.h"

namespace velmor::peer::testing {

using namespace std::chrono_literals;
using tunnel::test::udpPacket;

// A computer with its machine key, its session key and how the server describes it.
struct Node {
  secure::Session session;
  protocol::DeviceInfo info;
};

inline Node makeNode(const std::string& ip) {
  auto key = core::ed25519_generate_key();
  auto session = secure::Session::New(*key);
  protocol::DeviceInfo info;
  info.ID = session->ID();
  info.IP = ip;
  info.Name = "pc-" + ip;
  info.Online = true;
  info.Secure = session->Hello();
  return Node{std::move(*session), std::move(info)};
}

inline tunnel::IPv4Address addr(const std::string& dotted) {
  tunnel::IPv4Address a{};
  auto parsed = link::UdpAddr::Parse(dotted, 0);
  auto bytes = ipv4Bytes(*parsed);
  std::copy(bytes->begin(), bytes->end(), a.begin());
  return a;
}

inline core::Bytes packet(const std::string& from, const std::string& to,
                          std::size_t payload = 16) {
  return udpPacket(addr(from), 1000, addr(to), 2000, core::Bytes(payload, 0x5a));
}

inline protocol::NetworkInfo network(std::vector<protocol::DeviceInfo> devices) {
  protocol::NetworkInfo n;
  n.ID = "net";
  n.Name = "net";
  n.Devices = std::move(devices);
  return n;
}

// Two ends of one loopback TCP connection (Windows has no socket pairs).
inline std::pair<std::unique_ptr<core::FdConn>, std::unique_ptr<core::FdConn>> connectedPair() {
  auto listener = core::TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().text();
  if (!listener) return {};
  auto dialled = core::DialTcp(core::Context().WithTimeout(10s), (*listener)->Address());
  EXPECT_TRUE(dialled) << dialled.error().text();
  if (!dialled) return {};
  auto accepted = (*listener)->Accept(core::Context().WithTimeout(10s));
  EXPECT_TRUE(accepted) << accepted.error().text();
  if (!accepted) return {};
  return {std::move(*dialled), std::move(*accepted)};
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { make("127.0.0.1:9"); }

  void make(const std::string& server, core::Bytes discovery = {}) {
    auto [ours, theirs] = connectedPair();
    ASSERT_TRUE(ours && theirs);
    wire_ = std::make_shared<protocol::Wire>(std::move(ours));
    server_ = std::make_unique<protocol::Wire>(std::move(theirs));
    self_.info.Discovery = std::move(discovery);
    t_ = Transport::newTransport(
        self_.session, wire_, server,
        [this](std::span<const std::span<std::uint8_t>> packets) {
          std::lock_guard lock(mu_);
          handed_.emplace_back();
          for (const auto& p : packets) {
            delivered_.emplace_back(p.begin(), p.end());
            handed_.back().emplace_back(p.begin(), p.end());
          }
          return core::Error();
        },
        self_.info,
        [this] {
          std::lock_guard lock(mu_);
          return now_;
        });
  }

  void advance(core::Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // The relay frames the transport wrote to the server so far.
  std::vector<protocol::Frame> relayed() {
    std::vector<protocol::Frame> out;
    for (;;) {
      (void)server_->conn().SetReadDeadline(core::Clock::now() + 100ms);
      auto f = server_->ReadFrame();
      if (!f) return out;
      out.push_back(std::move(*f));
    }
  }

  std::vector<core::Bytes> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  // The same, as the hand-overs to the adapter that carried them.
  std::vector<std::vector<core::Bytes>> handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }

  // Sends packet from the adapter as a batch of one.
  core::Error sendOne(core::ByteView packet) {
    tunnel::PacketBatch batch;
    if (!batch.push(packet)) return core::Error::New("packet does not fit a batch slot");
    return t_->send(batch);
  }

  // What `from` seals for this computer.
  core::Bytes sealedBy(const Node& from, std::uint8_t kind, core::ByteView payload) {
    auto& channel = channels_[from.info.ID];
    if (!channel) channel = std::move(*from.session.Peer(self_.info.ID, self_.session.Hello()));
    return *channel->Seal(kind, payload);
  }
  // Opens what this computer sealed for `to`.
  std::optional<secure::Channel::Opened> openedBy(const Node& to, core::ByteView datagram) {
    auto& channel = opening_[to.info.ID];
    if (!channel) channel = std::move(*to.session.Peer(self_.info.ID, self_.session.Hello()));
    auto opened = channel->Open(datagram);
    if (!opened) return std::nullopt;
    return *opened;
  }

  core::Error receiveRelayed(core::Bytes datagram) { return t_->receive(datagram, std::nullopt); }

  Node self_ = makeNode("10.204.0.1");
  std::shared_ptr<protocol::Wire> wire_;
  std::unique_ptr<protocol::Wire> server_;
  std::shared_ptr<Transport> t_;
  std::mutex mu_;
  TimePoint now_ = TimePoint() + 1000h;
  std::vector<core::Bytes> delivered_;
  std::vector<std::vector<core::Bytes>> handed_;
  std::map<std::string, std::unique_ptr<secure::Channel>> channels_, opening_;
};

}  // namespace velmor::peer::testing
