// The way to the server fails under a live session and comes back: the proxy killed, the
// namespace's link down for 30 s, the server silent for longer than the read deadline. Each time
// the agent's Status shows it waiting to reconnect with the backoff (2 s, then 4 s, ...) while the
// fault lasts, the agent logs in again by itself once the way is back, and traffic flows again.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "virtual_lan.h"
#include "wait.h"

namespace velmor::integration {
namespace {

constexpr const char* kPassword = "faults-pw-1";
constexpr std::string_view kWaiting = "Переподключение через ";

// The reconnect waits an agent's Status showed, in whole seconds, in the order they came.
class StatusWatch {
 public:
  explicit StatusWatch(const AgentNode& node) : node_(node) {
    thread_ = std::thread([this] {
      while (!done_) {
        if (auto s = node_.state()) record(*s);
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~StatusWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  bool sawOffline() {
    std::lock_guard lock(mu_);
    return offline_;
  }

 private:
  void record(const desktop::State& s) {
    std::lock_guard lock(mu_);
    if (!s.Connected) offline_ = true;
    if (!s.Status.starts_with(kWaiting) || s.Status == last_) return;
    last_ = s.Status;
    waits_.push_back(std::atoi(s.Status.c_str() + kWaiting.size()));
  }

  const AgentNode& node_;
  std::mutex mu_;
  std::vector<int> waits_;
  std::string last_;
  bool offline_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The waits must follow the backoff: each the double of the one before, from 2 s, at most 30 s.
::testing::AssertionResult followsBackoff(const std::vector<int>& waits) {
  if (waits.empty()) return ::testing::AssertionFailure() << "no reconnect wait was shown";
  if (waits.front() != 2) return ::testing::AssertionFailure() << "first wait " << waits.front();
  for (std::size_t i = 1; i < waits.size(); ++i)
    if (waits[i] != std::min(2 * waits[i - 1], 30))
      return ::testing::AssertionFailure() << "wait " << waits[i] << " after " << waits[i - 1];
  return ::testing::AssertionSuccess();
}

std::string joined(const std::vector<int>& waits) {
  std::string out;
  for (int w : waits) out += (out.empty() ? "" : ", ") + std::to_string(w) + " s";
  return out;
}

class NetworkFaultsTest : public VirtualLanTest {
 protected:
  // alpha and bravo in one network, alpha reaching the server as protocol says.
  void twoOnline(const std::string& protocol, const std::vector<std::string>& alphaSettings = {}) {
    auto a = lan_->addAgent("alpha", protocol);
    auto b = lan_->addAgent("bravo", "tcp");
    ASSERT_TRUE(succeeded(a));
    ASSERT_TRUE(succeeded(b));
    a_ = *a;
    b_ = *b;
    if (!alphaSettings.empty()) {
      std::vector<std::string> args = {"settings", "set"};
      args.insert(args.end(), alphaSettings.begin(), alphaSettings.end());
      auto set = a_->ctl(args);
      ASSERT_TRUE(set.ok()) << set.describe();
    }
    startInOneNetwork();
  }

  // Starts a_ and b_, puts them in one network and checks that traffic flows.
  void startInOneNetwork() {
    for (AgentNode* n : {a_, b_}) {
      ASSERT_TRUE(succeeded(n->start()));
      ASSERT_TRUE(succeeded(n->waitOnline()));
    }
    ASSERT_TRUE(succeeded(createNetwork(*a_, "lab", kPassword)));
    ASSERT_TRUE(succeeded(joinNetwork(*b_, "lab", kPassword)));
    ASSERT_TRUE(succeeded(waitMembers(*a_, "lab", {b_})));
    ASSERT_TRUE(succeeded(waitMembers(*b_, "lab", {a_})));
    expectTraffic();
    connections_ = a_->state()->Connections;
  }

  void expectTraffic() {
    auto ip = virtualAddress(*b_);
    ASSERT_TRUE(succeeded(ip));
    // Right after a login the peer table fills within a moment: a few tries.
    bool answered = waitUntil(60s, [&] { return a_->ping(*ip, 2).ok(); });
    EXPECT_TRUE(answered) << a_->ping(*ip, 2).describe();
  }

  void expectBackOnline(StatusWatch& watch, const std::string& fault) {
    auto s = a_->waitState(
        [&](const desktop::State& s) { return s.Connected && s.Connections > connections_; },
        "logged in again");
    ASSERT_TRUE(succeeded(s)) << fault;
    watch.stop();
    EXPECT_TRUE(followsBackoff(watch.waits())) << fault << ": " << joined(watch.waits());
    std::printf("[ figures  ] %s: reconnect waits shown %s\n", fault.c_str(),
                joined(watch.waits()).c_str());
    expectTraffic();
  }

  void linkDownThirtySeconds(const std::string& protocol);

  AgentNode* a_ = nullptr;
  AgentNode* b_ = nullptr;
  std::uint64_t connections_ = 0;
};

// dante in alpha's namespace on its loopback, reaching out through the underlay.
class Dante {
 public:
  Dante(const AgentNode& node, const std::string& dir) : node_(node), dir_(dir) {}
  ~Dante() { kill(); }
  core::Error start() {
    std::ofstream(dir_ + "/danted.conf")
        << "logoutput: " << dir_ << "/danted.log\ninternal: 127.0.0.1 port = 1080\n"
        << "external: eth0\nsocksmethod: none\nclientmethod: none\n"
        << "user.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    return child_.start(node_.ns().command({systemTool("danted"), "-N", "1", "-f",
                                            dir_ + "/danted.conf", "-p", dir_ + "/danted.pid"}),
                        dir_ + "/danted.out", dir_ + "/danted.out");
  }
  // SIGKILL to dante and every process it forked.
  void kill() {
    if (child_.pid() > 0) ::kill(-child_.pid(), SIGKILL);
    child_.stop(SIGKILL);
  }

 private:
  const AgentNode& node_;
  std::string dir_;
  Child child_;
};

TEST_F(NetworkFaultsTest, ProxyKilledMidSession) {
  if (systemTool("danted").empty()) GTEST_SKIP() << "dante is not installed";
  // dante runs in alpha's namespace before alpha starts, so the first login goes through it.
  auto a = lan_->addAgent("alpha", "tcp");
  ASSERT_TRUE(succeeded(a));
  Dante dante(**a, lan_->scratch());
  ASSERT_TRUE(succeeded(dante.start()));
  ASSERT_TRUE(waitUntil(30s, [&] {
    return (*a)->run({systemTool("bash"), "-c", "exec 3<>/dev/tcp/127.0.0.1/1080"}).ok();
  })) << "dante did not listen";
  auto set = (*a)->ctl({"settings", "set", "--proxy", "socks5", "--proxy-host", "127.0.0.1",
                        "--proxy-port", "1080"});
  ASSERT_TRUE(set.ok()) << set.describe();
  auto b = lan_->addAgent("bravo", "tcp");
  ASSERT_TRUE(succeeded(b));
  a_ = *a;
  b_ = *b;
  startInOneNetwork();
  if (HasFatalFailure()) return;

  StatusWatch watch(*a_);
  dante.kill();
  // Waits of 2, 4 and 8 s pass while the proxy is gone.
  ASSERT_TRUE(succeeded(a_->waitState(
      [](const desktop::State& s) { return s.Status == "Переподключение через 8 сек…"; },
      "the third reconnect wait")));
  ASSERT_TRUE(succeeded(dante.start()));
  expectBackOnline(watch, "proxy killed");
}

// The underlay cable of alpha's namespace down for 30 s, then up again.
void NetworkFaultsTest::linkDownThirtySeconds(const std::string& protocol) {
  ASSERT_NO_FATAL_FAILURE(twoOnline(protocol));
  StatusWatch watch(*a_);
  ASSERT_TRUE(succeeded(a_->ns().ip({"link", "set", "eth0", "down"})));
  std::this_thread::sleep_for(30s);
  ASSERT_TRUE(succeeded(a_->ns().ip({"link", "set", "eth0", "up"})));
  // A session that lives through the outage keeps going; one that ended comes back with the
  // backoff. Either way the tunnel carries traffic again.
  ASSERT_TRUE(succeeded(a_->waitOnline()));
  expectTraffic();
  watch.stop();
  const auto s = a_->state();
  ASSERT_TRUE(succeeded(s));
  if (s->Connections > connections_) {
    EXPECT_TRUE(followsBackoff(watch.waits())) << joined(watch.waits());
  }
  std::printf("[ figures  ] link down 30 s over %s: session %s, reconnect waits shown %s\n",
              protocol.c_str(), s->Connections > connections_ ? "ended" : "lived through it",
              joined(watch.waits()).c_str());
}

TEST_F(NetworkFaultsTest, LinkDownForThirtySecondsOverTcp) { linkDownThirtySeconds("tcp"); }
TEST_F(NetworkFaultsTest, LinkDownForThirtySecondsOverUdp) { linkDownThirtySeconds("udp"); }

TEST_F(NetworkFaultsTest, ServerSilentLongerThanTheReadDeadline) {
  ASSERT_NO_FATAL_FAILURE(twoOnline("tcp"));
  StatusWatch watch(*a_);
  // Stopped, the server keeps its sockets open and says nothing: after 90 s of silence the agent
  // gives the session up and tries again, and its attempts hang until they time out.
  ASSERT_EQ(::kill(lan_->coordinator().pid(), SIGSTOP), 0);
  auto waiting = a_->waitState(
      [](const desktop::State& s) { return !s.Connected && s.Status.starts_with(kWaiting); },
      "waiting to reconnect after the silence", 180s);
  ::kill(lan_->coordinator().pid(), SIGCONT);
  ASSERT_TRUE(succeeded(waiting));
  expectBackOnline(watch, "server silent");
}

}  // namespace
}  // namespace velmor::integration
