// Floods against the real coordinator program, over its pinned TLS carrier on loopback: a device
// flooding relay frames at a peer that does not read, one source flooding logins, one device
// flooding actions. Each is held to its limit (relayed frames for a full receiver are dropped,
// 30 logins a minute per source, 60 actions a minute per device), and the others keep every
// frame, login and answer. The cost to the others is printed as figures (round trips before and
// during the flood); no timing is asserted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "coordinator_server.h"
#include "core/crypto.h"
#include "core/fd_conn.h"
#include "core/json.h"
#include "link/tls_conn.h"
#include "process.h"
#include "protocol/frame.h"
#include "test_client.h"
#include "wait.h"

namespace velmor::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using coordinator::testing::Client;
using coordinator::testing::ConnectOver;
using coordinator::testing::Login;

// Join password for the networks these tests create.
constexpr const char* kPassword = "flood-pw-1";
// Size of every relay payload, routing prefix included.
constexpr std::size_t kDatagramBytes = 1400;

// Binding port 0 lets the kernel choose a free loopback port; it is read back with getsockname and
// the socket closed so the coordinator can bind it.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// Sorts a copy. Example: with 300 samples p50 is ms[150] and p99 is ms[297]; with 5 samples p50 is
// ms[2] and p99 is min(4, 4), the last one. No samples give zeros.
Percentiles percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The coordinator program serving a fresh deployment on 127.0.0.1.
class FloodsTest : public ::testing::Test {
 protected:
  // init writes the deployment for the chosen port; serve must then print "serving on" or exit,
  // and the running check afterwards turns an early exit into a failure that shows its stderr.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmor-floods-XXXXXX").string();
    scratch_ = ::mkdtemp(tmpl.data());
    dir_ = scratch_ + "/server";
    address_ = "127.0.0.1:" + std::to_string(freePort());
    const std::string program = integration::programPath("coordinator");
    auto init = integration::runProgram({program, "init", dir_, "--listen", address_});
    ASSERT_TRUE(init.ok()) << init.describe();
    ASSERT_FALSE(
        serve_.start({program, "serve", dir_}, scratch_ + "/serve.out", scratch_ + "/serve.err"));
    ASSERT_TRUE(integration::waitUntil(60s, [&] {
      return integration::readText(scratch_ + "/serve.out").find("serving on") !=
                 std::string::npos ||
             !serve_.running();
    }));
    ASSERT_TRUE(serve_.running()) << integration::readText(scratch_ + "/serve.err");
    // deployment.json supplies the certificate Fingerprint that dial pins and the Key that login
    // sends.
    auto deployment = core::json::Parse(integration::readText(dir_ + "/deployment.json"), doc_);
    ASSERT_FALSE(deployment);
  }
  void TearDown() override {
    serve_.stop(SIGTERM);
    fs::remove_all(scratch_);
  }

  // A TLS connection to the server from a loopback address of our choosing, pinned.
  std::unique_ptr<core::Conn> dial(const std::string& from) {
    // Binding to a chosen local address (the whole 127/8 range is loopback on Linux) makes the
    // server see each test source as a different client.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address_.substr(10))));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto raw = core::FdConn::Adopt(core::UniqueFd(fd));
    if (!raw) return nullptr;
    link::TlsConfig config;
    const std::string pin = doc_["Fingerprint"].get<std::string>();
    // Only a leaf certificate whose SHA-256 hex equals the pinned fingerprint is accepted.
    config.verify_connection = [pin](std::span<const core::ByteView> chain) -> core::Error {
      if (chain.empty() || core::hex_encode(core::sha256(chain[0])) != pin)
        return core::Error::New("certificate mismatch");
      return {};
    };
    auto tls = link::TlsConn::Client(core::Context().WithTimeout(20s), std::move(*raw), config);
    if (!tls) return nullptr;
    return std::move(*tls);
  }

  Client login(const std::string& from, const std::string& name) {
    Login l;
    l.name = name;
    l.deployment_key = doc_["Key"].get<std::string>();
    auto conn = dial(from);
    // A failed dial yields a default Client with no wire and an empty ID, which the tests check
    // for.
    if (!conn) return {};
    return ConnectOver(std::move(conn), l);
  }

  // Sends one action and waits for its answer; the time it took in milliseconds.
  double act(Client& c, protocol::Action a, protocol::ActionResult* result) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.wire->JSON(protocol::kFrameAction, a));
    *result = c.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult, 30s);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }

  std::string scratch_, dir_, address_;
  core::json::Value doc_;
  integration::Child serve_;
};

core::Bytes rawID(const std::string& id) { return *core::hex_decode(id); }

// A relay payload from one device to another: the clear routing prefix, then filler.
core::Bytes relayPayload(const Client& from, const Client& to, std::size_t bytes) {
  // The rest of the test treats the first 64 bytes as this prefix: the echo copies from offset 64
  // and the round trips mark byte 64.
  core::Bytes p = core::concat({rawID(from.info.ID), rawID(to.info.ID)});
  p.resize(bytes, 0x5a);
  return p;
}

TEST_F(FloodsTest, ARelayFloodAtAStalledPeerCostsTheOthersNothing) {
  Client a = login("127.0.0.1", "a"), b = login("127.0.0.1", "b");
  Client flooder = login("127.0.0.1", "flooder"), stalled = login("127.0.0.1", "stalled");
  for (Client* c : {&a, &b, &flooder, &stalled}) ASSERT_TRUE(c->wire && !c->info.ID.empty());
  protocol::ActionResult r;
  // All four devices end up in one network "flood" before any relaying.
  act(a, {1, "create", "", "flood", kPassword, ""}, &r);
  ASSERT_EQ(r.Error, "");
  for (Client* c : {&b, &flooder, &stalled}) {
    act(*c, {1, "join", "", "flood", kPassword, ""}, &r);
    ASSERT_EQ(r.Error, "");
  }

  // b echoes every relayed frame back to a.
  std::atomic<bool> done{false};
  // The read deadline is cleared so b blocks until a frame arrives; the loop ends when a read or a
  // send fails, which closing b's wire at the end brings about.
  std::thread echo([&] {
    b.wire->conn().SetReadDeadline({});
    while (!done) {
      auto f = b.wire->ReadFrame();
      if (!f) return;
      if (f->type != protocol::kFrameRelay) continue;
      core::Bytes back = relayPayload(b, a, f->payload.size());
      // Keeps the body, marker byte included, and only rewrites the prefix so the frame goes from
      // b back to a.
      std::copy(f->payload.begin() + 64, f->payload.end(), back.begin() + 64);
      if (b.wire->Send(protocol::kFrameRelay, back)) return;
    }
  });
  // One frame is in flight at a time. Byte 64 carries i modulo 256, and replies of another size or
  // marker are skipped. An empty payload means Expect gave up, so the function returns early with
  // fewer than n samples, which the size check counts as lost.
  auto roundTrips = [&](int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      core::Bytes p = relayPayload(a, b, kDatagramBytes);
      p[64] = static_cast<std::uint8_t>(i);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(a.wire->Send(protocol::kFrameRelay, p));
      for (;;) {
        auto f = a.Expect(protocol::kFrameRelay, 30s);
        if (f.payload.size() == p.size() && f.payload[64] == p[64]) break;
        if (f.payload.empty()) return ms;  // nothing came: counted as lost below
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    return ms;
  };
  constexpr int kEchoes = 300;
  const auto quiet = roundTrips(kEchoes);

  // The flooder writes relay frames at the peer that never reads, as fast as its connection
  // takes them.
  std::atomic<long> sent{0};
  // Send returns an error on failure, so the loop counts successful sends and stops on the first
  // failed one; the 5 s write timeout makes a blocked send fail instead of stalling join.
  std::thread flood([&] {
    const core::Bytes p = relayPayload(flooder, stalled, kDatagramBytes);
    flooder.wire->SetWriteTimeout(5s);
    while (!done && !flooder.wire->Send(protocol::kFrameRelay, p)) ++sent;
  });
  // A second of flooding first, and the count taken at the start of the measured window, so the
  // printed rate covers only the busy round trips.
  std::this_thread::sleep_for(1s);
  const long before = sent;
  const auto start = std::chrono::steady_clock::now();
  const auto busy = roundTrips(kEchoes);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long during = sent - before;
  // Order matters: done stops the flood, and closing a and b unblocks the echo thread's read so it
  // can be joined.
  done = true;
  flood.join();
  a.wire->Close();
  b.wire->Close();
  echo.join();

  EXPECT_EQ(quiet.size(), static_cast<std::size_t>(kEchoes));
  EXPECT_EQ(busy.size(), static_cast<std::size_t>(kEchoes)) << "echoes lost during the flood";
  EXPECT_TRUE(serve_.running());
  const auto q = percentiles(quiet), f = percentiles(busy);
  std::printf(
      "[ figures  ] relay flood of %.0f frames/s (%zu bytes) at a peer that never reads: a and b "
      "round trip p50 %.2f ms, p99 %.2f ms quiet; p50 %.2f ms, p99 %.2f ms during the flood; "
      "%zu of %d echoes arrived\n",
      during / seconds, kDatagramBytes, q.p50, q.p99, f.p50, f.p99, busy.size(), kEchoes);
}

TEST_F(FloodsTest, ALoginFloodFromOneSourceIsHeldToThirtyAMinute) {
  constexpr int kAttempts = 100;
  // Baseline: a login from a quiet source.
  auto timed = [&](const std::string& from, const std::string& name, Client* out) {
    const auto start = std::chrono::steady_clock::now();
    *out = login(from, name);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  Client c;
  const double quiet = timed("127.0.0.2", "quiet", &c);
  ASSERT_FALSE(c.info.ID.empty()) << c.refusal;
  c.wire->Close();

  int accepted = 0, refused = 0;
  std::thread flood([&] {
    for (int i = 0; i < kAttempts; ++i) {
      Client f = login("127.0.0.9", "flood-" + std::to_string(i));
      if (!f.info.ID.empty()) ++accepted;
      // Only this exact refusal text counts; a login that fails in some other way adds to neither
      // count.
      if (f.refusal == "Слишком много попыток. Повторите через минуту.") ++refused;
      if (f.wire) f.wire->Close();
    }
  });
  std::vector<double> others;
  for (int i = 0; i < 10; ++i) {
    Client o;
    others.push_back(timed("127.0.0." + std::to_string(20 + i), "other", &o));
    EXPECT_FALSE(o.info.ID.empty()) << "a login from another source was refused: " << o.refusal;
    if (o.wire) o.wire->Close();
  }
  flood.join();
  // Of 100 attempts exactly 30 must get in and the other 70 must get the retry text.
  EXPECT_EQ(accepted, 30);
  EXPECT_EQ(refused, kAttempts - 30);
  const auto p = percentiles(others);
  std::printf(
      "[ figures  ] login flood of %d attempts from one source: %d accepted, %d refused with the "
      "retry text; logins from other sources meanwhile: p50 %.1f ms (quiet %.1f ms), all "
      "accepted\n",
      kAttempts, accepted, refused, p.p50, quiet);
}

TEST_F(FloodsTest, AnActionFloodIsHeldToSixtyAMinuteAndOthersAreAnswered) {
  Client flooder = login("127.0.0.1", "flooder"), other = login("127.0.0.1", "other");
  ASSERT_FALSE(flooder.info.ID.empty());
  ASSERT_FALSE(other.info.ID.empty());
  protocol::ActionResult r;
  // other makes 1 + 5 + 20 = 26 actions, under the 60 a minute, so none of its answers may be the
  // limit text.
  act(other, {1, "create", "", "others", kPassword, ""}, &r);
  ASSERT_EQ(r.Error, "");
  std::vector<double> quiet;
  for (int i = 0; i < 5; ++i) {
    // Refused by the server yet still answered, so each sample times a full round trip.
    quiet.push_back(act(other, {2, "rename", "", "", "", ""}, &r));  // refused: no such network
  }

  constexpr int kActions = 200;
  int answered = 0, limited = 0;
  std::thread flood([&] {
    for (int i = 0; i < kActions; ++i) {
      protocol::ActionResult fr;
      // Every act returns after its answer wait, so answered reaches 200 and exactly 200 - 60 =
      // 140 must carry the limit text.
      act(flooder, {static_cast<std::uint64_t>(i), "leave", "nope", "", "", ""}, &fr);
      ++answered;
      if (fr.Error == "Слишком много операций. Подождите минуту.") ++limited;
    }
  });
  std::vector<double> during;
  int othersLimited = 0;
  for (int i = 0; i < 20; ++i) {
    during.push_back(
        act(other, {static_cast<std::uint64_t>(10 + i), "rename", "", "", "", ""}, &r));
    othersLimited += r.Error == "Слишком много операций. Подождите минуту.";
  }
  flood.join();
  EXPECT_EQ(answered, kActions) << "every action gets an answer";
  EXPECT_EQ(limited, kActions - 60);
  EXPECT_EQ(othersLimited, 0);
  const auto q = percentiles(quiet), d = percentiles(during);
  std::printf(
      "[ figures  ] action flood of %d from one device: %d answered, %d held back by the limit; "
      "another device's answers p50 %.2f ms during (quiet %.2f ms), none held back\n",
      kActions, answered, limited, d.p50, q.p50);
}

}  // namespace
}  // namespace velmor::faults
