// Pointing systemd-resolved at the responder, against a stand-in for resolved on a private bus
// of the test's own (a real dbus-daemon): the calls it receives, their arguments, and the revert
// at the end; and the NSS module's form where nobody owns resolved's name.
#include "names/host_resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so that dbus-daemon inherits the test's own environment.
extern char** environ;

namespace velmor::names {
namespace {

using namespace std::chrono_literals;

// Returns a started client connection that the caller must close, or nullptr if any step fails; a
// bus made but not started is unreffed here so nothing leaks. Marking it a bus client before
// sd_bus_start makes it greet the daemon, which it needs before it can own a name or take calls.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// A dbus-daemon on a socket in a scratch folder, ended with the test.
class PrivateBus {
 public:
  // mkdtemp fills in the X's of pattern in place; dir_ copies the result, since pattern lives only
  // in this constructor.
  PrivateBus() {
    char pattern[] = "/tmp/velmor-names-bus-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string config = dir_ + "/bus.conf";
    // The policy lets any user connect, send, receive and own any name, so FakeResolved can claim
    // resolved's well-known name without privileges.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << dir_
                          << "/socket</listen><policy context=\"default\"><allow user=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    const std::string configArg = "--config-file=" + config;
    // --nofork keeps the daemon in the spawned process itself, so pid_ is the process that the
    // destructor signals and reaps.
    char* argv[] = {const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>(configArg.c_str()),
                    const_cast<char*>("--nofork"), nullptr};
    // Its complaints (it may not raise its descriptor limit here) go to its folder.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_ + "/daemon.log";
    // Descriptor 2, the child's stderr, is opened on daemon.log in the scratch folder.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed spawn leaves pid_ at -1, which running() reports as false and the destructor skips.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it takes a connection: its socket file appears a moment before it listens.
    const auto start = std::chrono::steady_clock::now();
    // Polls every 20 ms for up to 20 s; if it never accepts, the constructor still returns and
    // SetUp's running() check fails the test.
    while (!accepts() && std::chrono::steady_clock::now() - start < 20s)
      std::this_thread::sleep_for(20ms);
  }
  // SIGTERM then waitpid, so no child is left behind; the error_code form of remove_all keeps a
  // failed removal from throwing out of the destructor.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A live pid alone does not prove the daemon listens, so a real connection is tried too.
  bool running() const { return pid_ > 0 && accepts(); }
  std::string address() const { return "unix:path=" + dir_ + "/socket"; }

 private:
  bool accepts() const;

  std::string dir_;
  pid_t pid_ = -1;
};

// True only when a full connect and handshake succeed; the connection is closed at once.
bool PrivateBus::accepts() const {
  sd_bus* bus = connect(address());
  if (!bus) return false;
  sd_bus_flush_close_unref(bus);
  return true;
}

// The part of resolved's manager that the agent calls, writing down each call as one line.
class FakeResolved {
 public:
  // this goes in as userdata, so the static handlers reach this instance. ready_ is true only if
  // the name was granted. With no bus no thread starts, and the destructor copes through
  // joinable() and the null check.
  explicit FakeResolved(const std::string& address) : bus_(connect(address)) {
    if (!bus_) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                             "org.freedesktop.resolve1.Manager", kVtable, this);
    ready_ = sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) >= 0;
    loop_ = std::thread([this] {
      // Handles every pending message, then waits at most 50 ms (the timeout is in microseconds),
      // so a set stop_ ends the thread within about that time.
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  // The thread is stopped and joined before the bus it uses is closed.
  ~FakeResolved() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  // Returns a copy under the lock, because handlers on the loop thread append at the same time.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static FakeResolved& self(void* userdata) { return *static_cast<FakeResolved*>(userdata); }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  static int setDns(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string call = "SetLinkDNS " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &size);
      call += " " + std::to_string(family) + ":";
      for (size_t i = 0; i < size; ++i)
        call += (i ? "." : "") + std::to_string(static_cast<const std::uint8_t*>(bytes)[i]);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    self(userdata).record(call);
    return sd_bus_reply_method_return(m, "");
  }
  // Each (sb) pair adds one domain, with "~" before it when its flag is set, so ("velmor", true)
  // gives " ~velmor".
  static int setDomains(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string call = "SetLinkDomains " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* domain = nullptr;
    int routeOnly = 0;
    while (sd_bus_message_read(m, "(sb)", &domain, &routeOnly) > 0)
      call += std::string(" ") + (routeOnly ? "~" : "") + domain;
    sd_bus_message_exit_container(m);
    self(userdata).record(call);
    return sd_bus_reply_method_return(m, "");
  }
  // Serves every method of signature "ib" and names the call from the message's member, so
  // SetLinkDefaultRoute with false records "SetLinkDefaultRoute 1 no".
  static int setBool(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0, value = 0;
    sd_bus_message_read(m, "ib", &ifindex, &value);
    self(userdata).record(std::string(sd_bus_message_get_member(m)) + " " +
                          std::to_string(ifindex) + " " + (value ? "yes" : "no"));
    return sd_bus_reply_method_return(m, "");
  }
  // Serves both SetLinkDNSSEC and SetLinkDNSOverTLS, and records the string as sent.
  static int setString(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0;
    const char* value = nullptr;
    sd_bus_message_read(m, "is", &ifindex, &value);
    self(userdata).record(std::string(sd_bus_message_get_member(m)) + " " +
                          std::to_string(ifindex) + " " + value);
    return sd_bus_reply_method_return(m, "");
  }
  static int revert(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    self(userdata).record("RevertLink " + std::to_string(ifindex));
    return sd_bus_reply_method_return(m, "");
  }

  // Only these six methods exist on the object; sd-bus answers any other method with an error
  // rather than a handler. UNPRIVILEGED lets the test's ordinary user call them.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setDns, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setBool, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDNSSEC", "is", "", setString, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDNSOverTLS", "is", "", setString, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", revert, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  // Atomic because the loop thread reads it while the destructor sets it.
  std::atomic<bool> stop_{false};
  std::thread loop_;
  // Guards calls_ between the loop thread and calls().
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class HostResolverTest : public ::testing::Test {
 protected:
  // bus_ is built before SetUp runs, so without dbus-daemon the spawn just fails and the test is
  // skipped here.
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus_.running());
  }
  PrivateBus bus_;
};

// Pointing sends five calls in order, and the second Undo must send nothing: RevertLink appears
// only once.
TEST_F(HostResolverTest, PointsTheLinkAtTheResponderForTheZonesOnly) {
  FakeResolved resolved(bus_.address());
  ASSERT_TRUE(resolved.ready());
  auto resolver = OpenHostResolver(bus_.address());
  EXPECT_EQ(resolver->Describe(), "systemd-resolved");
  const std::string lo = std::to_string(1);  // the loopback interface is always index 1
  ASSERT_FALSE(resolver->Point("lo", {10, 204, 0, 2}));
  EXPECT_EQ(resolver->Describe(), "systemd-resolved on lo");
  resolver->Undo();
  resolver->Undo();  // once is all it takes back
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{
                                  "SetLinkDNS " + lo + " 2:10.204.0.2",
                                  "SetLinkDomains " + lo + " ~velmor ~204.10.in-addr.arpa",
                                  "SetLinkDefaultRoute " + lo + " no",
                                  "SetLinkDNSSEC " + lo + " no",
                                  "SetLinkDNSOverTLS " + lo + " no",
                                  "RevertLink " + lo,
                              }));
}

// The resolver's end at the close of the block must revert the link by itself.
TEST_F(HostResolverTest, TheEndRevertsWhatWasPointed) {
  FakeResolved resolved(bus_.address());
  ASSERT_TRUE(resolved.ready());
  {
    auto resolver = OpenHostResolver(bus_.address());
    ASSERT_FALSE(resolver->Point("lo", {10, 204, 3, 4}));
  }
  const auto calls = resolved.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "RevertLink 1");
}

// An unknown interface fails before any bus call, and the error names the interface.
TEST_F(HostResolverTest, AnInterfaceThatIsNotThereIsAnError) {
  FakeResolved resolved(bus_.address());
  ASSERT_TRUE(resolved.ready());
  auto resolver = OpenHostResolver(bus_.address());
  const core::Error err = resolver->Point("velmor-none9", {10, 204, 0, 2});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("velmor-none9"), std::string::npos) << err.text();
  EXPECT_TRUE(resolved.calls().empty());
}

// Nobody owns resolved's name, or there is no bus at all: the NSS module's form, which changes
// nothing at run time.
TEST_F(HostResolverTest, WithoutResolvedTheModuleServes) {
  // The fixture's bus with no FakeResolved on it stands for a bus where nobody owns the name; the
  // path that does not exist stands for no bus at all.
  for (const std::string& address : {bus_.address(), std::string("unix:path=/nonexistent/bus")}) {
    auto resolver = OpenHostResolver(address);
    EXPECT_EQ(resolver->Describe(), "the NSS module through 127.204.0.53") << address;
    EXPECT_FALSE(resolver->Point("lo", {10, 204, 0, 2}));
  }
}

}  // namespace
}  // namespace velmor::names
