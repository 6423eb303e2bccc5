// Direct paths' measures and the directory relay, through what peers send and what the
// transport's maintenance writes to the server: LAN address lists, latency on the route in use,
// route labels, and the signed directory in chunks.
#include <chrono>
#include <thread>

#include "../serverlist/issuer.h"
#include "core/json.h"
#include "serverlist/store.h"
#include "transport_fixture.h"

namespace velmor::peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::vector<LocalNetwork> privateNetworks(int count) {
  std::vector<LocalNetwork> nets;
  for (int i = 0; i < count; ++i)
    nets.push_back({{192, 168, static_cast<std::uint8_t>(i), 10}, {255, 255, 255, 0}});
  return nets;
}

// Runs the transport's maintenance for one tick: the frames it relayed on its first tick.
class TickTest : public TransportTest {
 protected:
  // Lets run work for 200 ms, long enough for its first maintenance tick, then cancels and joins
  // it; the frames it wrote stay in the loopback connection, so relayed() still reads them from
  // the server's end afterwards.
  std::vector<protocol::Frame> firstTick() {
    auto ctx = core::Context().WithCancel();
    std::thread runner([&] { t_->run(ctx); });
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
    runner.join();
    return relayed();
  }
  // The frames opened by `to`, with their kind.
  std::vector<secure::Channel::Opened> openedFor(const Node& to,
                                                 const std::vector<protocol::Frame>& frames) {
    // Frames that `to` cannot open, such as those sealed for other peers, are skipped rather than
    // failing the test.
    std::vector<secure::Channel::Opened> out;
    for (const auto& f : frames)
      if (auto o = openedBy(to, f.payload)) out.push_back(*o);
    return out;
  }
};

TEST_F(TransportTest, LanListsAreFilteredLimitedAndReplacedWhole) {
  Node b = makeNode("10.204.0.2");
  t_->setLanNetworks([] { return privateNetworks(1); });
  ASSERT_FALSE(t_->update({network({b.info})}));
  auto list = [&](const std::string& json, std::uint8_t kind = kKindLanList) {
    ASSERT_FALSE(receiveRelayed(sealedBy(b, kind, core::as_bytes(json))));
  };
  auto lan = [&] {
    std::vector<std::string> out;
    for (const auto& a : t_->lanOf(b.info.ID)) out.push_back(a.String());
    return out;
  };
  list(R"(["192.168.0.20:5000","8.8.8.8:5000","192.168.0.10:5000","192.168.0.21:5001"])");
  EXPECT_EQ(lan(), (std::vector<std::string>{"192.168.0.20:5000", "192.168.0.21:5001"}));

  const std::string nine =
      R"(["192.168.0.1:1","192.168.0.2:1","192.168.0.3:1","192.168.0.4:1","192.168.0.5:1",)"
      R"("192.168.0.6:1","192.168.0.7:1","192.168.0.8:1","192.168.0.9:1"])";
  // Each of these is refused whole and the previous two entries stay: too many entries, an object,
  // a number in place of a text, a bare text, and an array of over a thousand bytes.
  for (const std::string& ignored :
       {nine, std::string(R"({"a":1})"), std::string("[1]"), std::string("\"x\""),
        std::string("[") + std::string(1100, ' ') + "]"}) {
    list(ignored);
    EXPECT_EQ(lan().size(), 2u) << ignored;
  }
  list(R"(["192.168.0.30:1"])", kKindLanListGre);
  EXPECT_EQ(lan().size(), 2u) << "a GRE list is not for a UDP transport";
  // Handed to receive with a source address, as if it came over a direct path rather than through
  // the server.
  core::Bytes direct = sealedBy(b, kKindLanList, core::as_bytes(R"([])"));
  ASSERT_FALSE(t_->receive(direct, *link::UdpAddr::Parse("192.168.0.20", 5000)));
  EXPECT_EQ(lan().size(), 2u) << "a list that came directly is ignored";
  // An empty list received by relay replaces the old one entirely instead of merging with it.
  list("[]");
  EXPECT_TRUE(lan().empty());
  // null is what a computer without a qualifying network announces: the empty list.
  list(R"(["192.168.0.20:5000"])");
  ASSERT_EQ(lan().size(), 1u);
  list("null");
  EXPECT_TRUE(lan().empty()) << "null clears the list";
}

TEST_F(TickTest, TheFirstTickAnnouncesAtMostEightLanAddressesAndMeasures) {
  Node b = makeNode("10.204.0.2");
  t_->setLanNetworks([] { return privateNetworks(10); });
  ASSERT_FALSE(t_->update({network({b.info})}));
  const auto opened = openedFor(b, firstTick());
  std::vector<std::uint8_t> kinds;
  for (const auto& o : opened) kinds.push_back(o.kind);
  ASSERT_EQ(kinds, (std::vector<std::uint8_t>{kKindLanList, kKindLatencyRequest}));
  core::json::Value announced;
  ASSERT_FALSE(core::json::Parse(core::as_text(opened[0].payload), announced));
  ASSERT_EQ(announced.size(), 8u);
  // Each announced address pairs an own address with the port of the transport's UDP socket, in
  // the order of the networks.
  const std::string port = std::to_string(t_->socketAddress()->port());
  EXPECT_EQ(announced[0], "192.168.0.10:" + port);
  EXPECT_EQ(announced[7], "192.168.7.10:" + port);
  EXPECT_EQ(opened[1].payload.size(), 16u);
}

TEST_F(TickTest, LatencyIsRoundedAndCountedOnlyOnTheRouteItWasAskedOn) {
  Node b = makeNode("10.204.0.2");
  struct Case {
    core::Clock::duration rtt;
    std::optional<std::int64_t> shown;
  };
  // 400 us shows as 1 ms, so a measure under a millisecond is not shown as zero; 1499 us rounds
  // down to 1 and 1500 us up to 2; 14 s shows as 14000, while an answer after 16 s is not counted
  // at all.
  const std::vector<Case> cases = {
      {400us, 1}, {1500us, 2}, {1499us, 1}, {14s, 14000}, {16s, std::nullopt}};
  for (const auto& tc : cases) {
    // A fresh transport for each case, so no earlier request can match the answer; b's cached
    // channels are dropped so they start anew along with it.
    make("127.0.0.1:9");
    ASSERT_FALSE(t_->update({network({b.info})}));
    channels_.clear();
    opening_.clear();
    const auto opened = openedFor(b, firstTick());
    ASSERT_EQ(opened.back().kind, kKindLatencyRequest);
    advance(tc.rtt);
    // b echoes the request's token back by relay once the clock has moved by the round-trip time.
    ASSERT_FALSE(receiveRelayed(sealedBy(b, kKindLatencyAnswer, opened.back().payload)));
    std::vector<protocol::NetworkInfo> nets = {network({b.info, self_.info})};
    // The second listed device is this computer itself, which has no route to itself.
    t_->annotate(nets);
    EXPECT_EQ(nets[0].Devices[0].Connection, "Internet");
    EXPECT_EQ(nets[0].Devices[0].LatencyMS, tc.shown)
        << std::chrono::duration_cast<std::chrono::microseconds>(tc.rtt).count() << " us";
    EXPECT_EQ(nets[0].Devices[1].Connection, "") << "this computer has no route";
  }
  // An answer from a peer's own address does not count for a request sent by relay.
  make("127.0.0.1:9");
  ASSERT_FALSE(t_->update({network({b.info})}));
  channels_.clear();
  opening_.clear();
  const auto opened = openedFor(b, firstTick());
  core::Bytes direct = sealedBy(b, kKindLatencyAnswer, opened.back().payload);
  ASSERT_FALSE(t_->receive(direct, *link::UdpAddr::Parse("127.0.0.1", 1)));
  std::vector<protocol::NetworkInfo> nets = {network({b.info})};
  t_->annotate(nets);
  EXPECT_FALSE(nets[0].Devices[0].LatencyMS);
  EXPECT_EQ(nets[0].Devices[0].Connection, "P2P") << "its direct datagram made a live path";
}

// A signed directory valid now, from an issuer whose root the store already trusts.
struct TrustedStore {
  serverlist::testing::Issuer issuer;
  std::shared_ptr<serverlist::Store> store = *serverlist::OpenStore("", "ns");
  serverlist::Envelope envelope(std::uint64_t version, std::size_t servers = 2) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    serverlist::Directory d;
    d.Version = version;
    d.IssuedAt = now - 60;
    d.ExpiresAt = now + 86400;
    for (std::size_t i = 0; i < servers; ++i)
      d.Servers.push_back(serverlist::testing::server("s" + std::to_string(i),
                                                      "10.0.0." + std::to_string(i + 1) + ":443"));
    return issuer.seal(d);
  }
  // The version of the directory the store holds as current, or 0 when it has none.
  std::uint64_t version() {
    auto current = store->Current(std::chrono::system_clock::now());
    return current ? current->directory.Version : 0;
  }
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// A chunk is an 8-byte header, the offset and then the total size, each big-endian, followed by
// the data; offset 1000 gives the bytes 0, 0, 3, 232.
core::Bytes chunk(std::uint32_t offset, std::uint32_t total, std::string_view data) {
  core::Bytes c(8);
  for (int i = 0; i < 4; ++i) {
    c[i] = static_cast<std::uint8_t>(offset >> (24 - 8 * i));
    c[4 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
  }
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

TEST_F(TickTest, TheHeldDirectoryIsAnnouncedInChunksOfAThousandBytes) {
  TrustedStore trusted;
  // Twelve servers make the encoded envelope longer than 2000 bytes, so it needs at least three
  // chunks.
  auto e = trusted.envelope(1, 12);
  ASSERT_FALSE(
      trusted.store->accept(trusted.issuer.root(), std::chrono::system_clock::now(), true, e));
  t_->setCatalog(trusted.store);
  Node b = makeNode("10.204.0.2");
  ASSERT_FALSE(t_->update({network({b.info})}));
  const std::string document = core::json::Encode(e);
  ASSERT_GT(document.size(), 2000u);
  std::string rebuilt;
  std::uint32_t nextOffset = 0;
  for (const auto& o : openedFor(b, firstTick())) {
    if (o.kind != kKindDirectoryChunk) continue;
    // Chunks come in order with no gap: each offset is the previous one plus 1000, and every
    // header names the document's full size.
    EXPECT_EQ(be32(&o.payload[0]), nextOffset);
    EXPECT_EQ(be32(&o.payload[4]), document.size());
    rebuilt.append(o.payload.begin() + 8, o.payload.end());
    // At most 8 header bytes plus 1000 bytes of data.
    EXPECT_LE(o.payload.size(), 1008u);
    nextOffset += 1000;
  }
  EXPECT_EQ(rebuilt, document);
}

TEST_F(TransportTest, ADirectoryIsTakenOnlyFromACompleteTimelySeriesByRelay) {
  TrustedStore trusted;
  // The store starts at version 1, so any later version that gets through shows in version().
  ASSERT_FALSE(trusted.store->accept(trusted.issuer.root(), std::chrono::system_clock::now(), true,
                                     trusted.envelope(1)));
  t_->setCatalog(trusted.store);
  Node b = makeNode("10.204.0.2"), c = makeNode("10.204.0.3");
  ASSERT_FALSE(t_->update({network({b.info, c.info})}));
  auto send = [&](const Node& from, std::uint32_t offset, const std::string& doc,
                  std::size_t n = 1000) {
    const std::string part = doc.substr(offset, n);
    ASSERT_FALSE(
        receiveRelayed(sealedBy(from, kKindDirectoryChunk, chunk(offset, doc.size(), part))));
  };
  auto series = [&](const Node& from, const std::string& doc) {
    for (std::uint32_t off = 0; off < doc.size(); off += 1000) send(from, off, doc);
  };

  const std::string v2 = core::json::Encode(trusted.envelope(2, 12));
  send(b, 0, v2);
  send(b, 2000, v2);  // a gap drops the reassembly
  // Once the series is dropped, these later chunks do not rebuild it, and version 2 is never
  // stored.
  send(b, 1000, v2);
  for (std::uint32_t off = 2000; off < v2.size(); off += 1000) send(b, off, v2);
  EXPECT_EQ(trusted.version(), 1u);

  const std::string v3 = core::json::Encode(trusted.envelope(3, 12));
  send(b, 0, v3);
  send(c, 0, v2);  // another peer's series does not disturb this one
  advance(31s);
  // The rest of b's chunks arrive 31 s after its first one.
  for (std::uint32_t off = 1000; off < v3.size(); off += 1000) send(b, off, v3);
  EXPECT_EQ(trusted.version(), 1u) << "a series finished more than 30 s after it began";

  for (std::uint32_t off = 1000; off < v2.size(); off += 1000) send(c, off, v2);
  EXPECT_EQ(trusted.version(), 1u) << "c's series began before the clock moved, so it is late too";
  // A full series from c with the clock standing still starts afresh at offset 0 and is accepted.
  series(c, v3);
  EXPECT_EQ(trusted.version(), 3u);

  const std::string v4 = core::json::Encode(trusted.envelope(4));
  // All of version 4 in a single chunk at offset 0, handed to receive with a source address as if
  // it came directly.
  core::Bytes directChunk = sealedBy(b, kKindDirectoryChunk, chunk(0, v4.size(), v4));
  ASSERT_FALSE(t_->receive(directChunk, *link::UdpAddr::Parse("127.0.0.1", 1)));
  EXPECT_EQ(trusted.version(), 3u) << "a directory never comes directly";
  series(b, v4);
  EXPECT_EQ(trusted.version(), 4u);
}

}  // namespace
}  // namespace velmor::peer
