// Three servers of one deployment over one PostgreSQL database, each run by Serve as
// `coordinator serve` runs it: devices on different servers see each other and relay through
// the server-to-server links, the signed directory names every server, and a server that stops
// takes its devices offline for the others.
#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/deployment_files.h"
#include "desktop/connect_transport.h"
#include "serverlist/directory.h"
#include "serving.h"
#include "support/postgres_cluster.h"
#include "test_client.h"

namespace velmor::coordinator::testing {
namespace {

// The IDs double as the names of each server's folder under root_.
constexpr int kServers = 3;
const char* const kIDs[kServers] = {"a", "b", "c"};
// Links come up at the servers' next maintenance round, within a few seconds.
constexpr auto kSettle = 20s;

core::Bytes raw_id(const std::string& hex) { return core::hex_decode(hex).value(); }
// A relay payload is the sender's raw ID, then the receiver's raw ID, then the body. Both IDs are
// hex text and are decoded first.
core::Bytes datagram(const std::string& from, const std::string& to, std::string_view body) {
  return core::concat({raw_id(from), raw_id(to), core::as_bytes(body)});
}

// The next frame of a type within a time, without failing the test when none comes.
std::optional<protocol::Frame> next(Client& c, std::uint8_t type, core::Clock::duration within) {
  auto until = core::Clock::now() + within;
  for (;;) {
    // The deadline is the same `until` every time round, so the whole wait is bounded by `within`.
    // Frames of other types are dropped, and a read error, the deadline included, ends with
    // nullopt.
    c.wire->conn().SetReadDeadline(until);
    auto f = c.wire->ReadFrame();
    if (!f) return std::nullopt;
    if (f->type == type) return std::move(*f);
  }
}

class ClusterTest : public ::testing::Test {
 protected:
  // Each test gets a new database on the shared PostgreSQL cluster. Server a is initialised with
  // it, and b and c join from a's folder. No server runs until a test calls start.
  void SetUp() override {
    if (auto missing = PostgresCluster::MissingPrerequisite(); !missing.empty())
      GTEST_SKIP() << missing;
    auto pg = SharedPostgresCluster();
    ASSERT_TRUE(pg) << pg.error().text();
    auto database = (*pg)->CreateDatabase();
    ASSERT_TRUE(database) << database.error().text();
    char tmpl[] = "/tmp/velmor-cluster-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The database is passed only to the first server; the joined servers are given their own ID
    // and listen address.
    ClusterOptions first{*database, kIDs[0], "127.0.0.1:0", ""};
    ASSERT_FALSE(InitDeployment(dir(0), "127.0.0.1:0", "", first));
    for (int i = 1; i < kServers; ++i)
      ASSERT_FALSE(
          JoinDeployment(dir(0), dir(i), "127.0.0.1:0", "", {"", kIDs[i], "127.0.0.1:0", ""}));
    for (int i = 0; i < kServers; ++i) {
      auto d = LoadDeployment(dir(i));
      ASSERT_TRUE(d) << d.error().text();
      deployments_[i] = std::move(*d);
    }
  }
  void TearDown() override {
    for (int i = 0; i < kServers; ++i) stop(i);
    // root_ stays empty when SetUp skipped before mkdtemp, which spares remove_all an empty path.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string dir(int i) const { return root_ + "/" + kIDs[i]; }
  void start(int i) {
    // A new cancellable context on each start lets a server be started again after stop.
    stops_[i] = core::Context().WithCancel();
    auto address = StartServing(deployments_[i], stops_[i], tasks_[i]);
    ASSERT_TRUE(address) << address.error().text();
    addresses_[i] = *address;
  }
  void stop(int i) {
    stops_[i].Cancel();
    if (tasks_[i].joinable()) tasks_[i].join();
  }
  void startAll() {
    for (int i = 0; i < kServers; ++i) start(i);
  }

  Login login(std::string name) {
    Login l;
    l.name = std::move(name);
    // Every server shares the deployment key, so the key of server a serves logins anywhere.
    l.deployment_key = deployments_[0].config.DeploymentKey;
    return l;
  }
  // Logs in to server i over pinned TLS, as agents do.
  Client connect(int i, const Login& l) {
    desktop::Options o;
    o.Address = addresses_[i];
    o.Protocol = "tcp";
    // All servers present the same certificate, so one fingerprint pins every one of them.
    auto t =
        desktop::connectTransport(core::Context().WithTimeout(10s), deployments_[0].fingerprint, o);
    EXPECT_TRUE(t) << t.error().text();
    // The failure is already recorded by EXPECT_TRUE, and an empty Client lets the caller's checks
    // fail in turn.
    if (!t) return {};
    return ConnectOver(std::move(t->conn), l);
  }

  protocol::ActionResult act(Client& c, protocol::Action a) {
    EXPECT_FALSE(c.wire->JSON(protocol::kFrameAction, a));
    // Waits up to 15 seconds for the result.
    return c.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult, 15s);
  }

  // Reads member lists of c until one shows `who` with the given presence.
  bool seesMember(Client& c, const std::string& who, bool online) {
    // Lists that fail to decode are skipped. A device counts as online only when its Secure record
    // is present and verifies against its ID; offline needs only Online to be false.
    auto until = core::Clock::now() + kSettle;
    while (core::Clock::now() < until) {
      auto f = next(c, protocol::kFrameMemberList, until - core::Clock::now());
      if (!f) return false;
      protocol::MemberList list;
      if (core::json::Decode(core::as_text(f->payload), list)) continue;
      for (const auto& d : list.Devices)
        if (d.ID == who && d.Online == online && (!online || (d.Secure && d.Secure->Verify(who))))
          return true;
    }
    return false;
  }

  // Sends from `from` to `to` until one arrives (links come up within seconds).
  bool relays(Client& from, Client& to, std::string_view body) {
    // Links appear only at a maintenance round, so the datagram is resent, each try waiting 500ms
    // for an identical payload on `to`, until kSettle runs out. A send error ends the attempt.
    core::Bytes d = datagram(from.info.ID, to.info.ID, body);
    for (auto until = core::Clock::now() + kSettle; core::Clock::now() < until;) {
      if (from.wire->Send(protocol::kFrameRelay, d)) return false;
      if (auto f = next(to, protocol::kFrameRelay, 500ms); f && f->payload == d) return true;
    }
    return false;
  }

  std::string root_;
  LoadedDeployment deployments_[kServers];
  core::Context stops_[kServers];
  std::thread tasks_[kServers];
  std::string addresses_[kServers];
};

TEST_F(ClusterTest, DevicesOnDifferentServersShareANetworkAndRelayThroughTheLinks) {
  startAll();
  // a, b and the stranger sit on servers 0, 1 and 2, so every relay between a and b crosses a
  // link.
  Client a = connect(0, login("alpha")), b = connect(1, login("bravo"));
  Client stranger = connect(2, login("stranger"));
  ASSERT_EQ(a.refusal, "");
  ASSERT_EQ(b.refusal, "");
  ASSERT_EQ(stranger.refusal, "");
  EXPECT_NE(a.info.IP, b.info.IP);
  ASSERT_EQ(act(a, {1, "create", "", "lan", "password1", ""}).Error, "");
  ASSERT_EQ(act(b, {2, "join", "", "lan", "password1", ""}).Error, "");
  // The join on b's server reaches a on its own: a member list with b online and announced.
  EXPECT_TRUE(seesMember(a, b.info.ID, true));

  EXPECT_TRUE(relays(a, b, "a to b across servers"));
  EXPECT_TRUE(relays(b, a, "b to a across servers"));
  // Same checks as on one server: a forged sender and a stranger go nowhere.
  ASSERT_FALSE(stranger.wire->Send(protocol::kFrameRelay,
                                   datagram(stranger.info.ID, a.info.ID, "let me in")));
  ASSERT_FALSE(
      stranger.wire->Send(protocol::kFrameRelay, datagram(b.info.ID, a.info.ID, "forged")));
  // b's marker goes out after the refused datagrams, and it must be the first relay frame a
  // receives.
  core::Bytes marker = datagram(b.info.ID, a.info.ID, "after the refused ones");
  ASSERT_FALSE(b.wire->Send(protocol::kFrameRelay, marker));
  auto got = next(a, protocol::kFrameRelay, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, marker) << "nothing from the stranger came first";
}

TEST_F(ClusterTest, TheSignedDirectoryNamesEveryServerAndEveryServerHandsItOut) {
  startAll();
  // The directory is signed through server b, and each server is then polled with fresh logins,
  // 200ms apart, until it hands out a directory listing all three servers in kIDs order with their
  // live addresses.
  ASSERT_FALSE(SignDirectory(deployments_[1], 7));
  for (int i = 0; i < kServers; ++i) {
    std::optional<protocol::ServerDirectory> got;
    for (auto until = core::Clock::now() + kSettle; core::Clock::now() < until && !got;) {
      Client c = connect(i, login("reader"));
      if (c.info.Directory) got = c.info.Directory;
      c.wire->Close();
      if (!got) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(got) << "server " << kIDs[i];
    serverlist::Directory d;
    ASSERT_FALSE(core::json::Decode(core::as_text(got->Envelope.Payload), d));
    ASSERT_EQ(d.Servers.size(), std::size_t(kServers));
    for (int j = 0; j < kServers; ++j) {
      EXPECT_EQ(d.Servers[j].ID, kIDs[j]);
      EXPECT_EQ(d.Servers[j].Address, addresses_[j]);
      EXPECT_EQ(d.Servers[j].Fingerprint, core::hex_encode(deployments_[0].fingerprint));
    }
  }
}

TEST_F(ClusterTest, AStoppedServersDevicesGoOfflineAndComeBackElsewhereWithTheirAddress) {
  startAll();
  Login lb = login("bravo");
  Client a = connect(0, login("alpha")), b = connect(1, lb);
  ASSERT_EQ(act(a, {1, "create", "", "lan", "password1", ""}).Error, "");
  ASSERT_EQ(act(b, {2, "join", "", "lan", "password1", ""}).Error, "");
  ASSERT_TRUE(seesMember(a, b.info.ID, true));

  // Once server b stops, a must see b go offline. b then logs in to server c with its receipt,
  // gets back the same IP, shows online again and relays through the new server.
  stop(1);
  EXPECT_TRUE(seesMember(a, b.info.ID, false));
  lb.receipt = b.info.Allocation;
  Client back = connect(2, lb);
  ASSERT_EQ(back.refusal, "");
  EXPECT_EQ(back.info.IP, b.info.IP);
  EXPECT_TRUE(seesMember(a, b.info.ID, true));
  EXPECT_TRUE(relays(back, a, "back through another server"));
}

TEST_F(ClusterTest, JoinRefusesASecondServerWithTheSameIDAndADeploymentOnSQLite) {
  // Both joins must fail: "b" is already taken, and "alone" was initialised without cluster
  // options.
  EXPECT_TRUE(JoinDeployment(dir(0), root_ + "/again", "127.0.0.1:0", "",
                             {"", kIDs[1], "127.0.0.1:0", ""}));
  ASSERT_FALSE(InitDeployment(root_ + "/alone", "127.0.0.1:0", ""));
  EXPECT_TRUE(JoinDeployment(root_ + "/alone", root_ + "/second", "127.0.0.1:0", "",
                             {"", "second", "", ""}));
}

}  // namespace
}  // namespace velmor::coordinator::testing
