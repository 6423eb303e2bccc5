// Names on the virtual LAN, as the host's own resolver sees them: the NSS module named in
// nsswitch.conf as the installer names it on a machine without systemd-resolved, loaded from the
// build into programs run in a node's namespace. Lookups, ping by name, reverse lookups,
// renames, a stopped coordinator, refusals, no query of the zone on the underlay, and no answer
// larger than its query.
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "datagrams.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

constexpr const char* kPassword = "names-password-1";
constexpr const char* kResponder = "127.204.0.53";
// How long a change may take to reach a computer's zone: a guard, not a measure.
constexpr auto kRenameGuard = 60s;

// nsswitch.conf as the host has it, with the module before DNS in the hosts line.
std::string nsswitchWithModule() {
  std::ifstream in("/etc/nsswitch.conf");
  std::string out, line;
  while (std::getline(in, line))
    if (!line.starts_with("hosts:")) out += line + "\n";
  return out + "hosts: files velmor [!UNAVAIL=return] dns\n";
}

class VirtualLanNames : public VirtualLanTest {
 protected:
  void SetUp() override {
    VirtualLanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto nodes = startAgents({"alpha", "pcb"});
    ASSERT_TRUE(succeeded(nodes));
    a_ = (*nodes)[0];
    b_ = (*nodes)[1];
    ASSERT_TRUE(succeeded(createNetwork(*a_, "lab", kPassword)));
    ASSERT_TRUE(succeeded(joinNetwork(*b_, "lab", kPassword)));
    ASSERT_TRUE(succeeded(waitMembers(*a_, "lab", {b_})));
    ASSERT_TRUE(succeeded(waitMembers(*b_, "lab", {a_})));
    nsswitch_ = lan_->scratch() + "/nsswitch.conf";
    std::ofstream(nsswitch_) << nsswitchWithModule();
    // The names service takes the member lists from the engine every half second: wait until
    // both zones hold the other computer.
    ASSERT_FALSE(awaitLookup(*a_, "pcb.velmor").empty());
    ASSERT_FALSE(awaitLookup(*b_, "alpha.velmor").empty());
  }

  // argv in node's namespace with the module in place for it alone: a mount namespace of its
  // own shows the nsswitch.conf above, and the module comes from the build.
  ProgramResult withModule(const AgentNode& node, const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount --bind \"$0\" /etc/nsswitch.conf && L=\"$1\" && shift && "
        "exec env LD_LIBRARY_PATH=\"$L\" \"$@\"",
        nsswitch_,
        VELMOR_BINARY_DIR "/nss"};
    command.insert(command.end(), argv.begin(), argv.end());
    return node.run(command);
  }

  // The address getent gives for name, "" when none.
  std::string lookup(const AgentNode& node, const std::string& name) const {
    const ProgramResult r = withModule(node, {"/usr/bin/getent", "ahostsv4", name});
    if (!r.ok()) return "";
    return r.out.substr(0, r.out.find_first_of(" \t"));
  }

  // The address of name once the system resolver gives one, "" when none came within guard.
  std::string awaitLookup(const AgentNode& node, const std::string& name,
                          std::chrono::seconds guard = kRenameGuard) const {
    const auto start = std::chrono::steady_clock::now();
    std::string found = lookup(node, name);
    while (found.empty() && std::chrono::steady_clock::now() - start < guard) {
      std::this_thread::sleep_for(200ms);
      found = lookup(node, name);
    }
    return found;
  }

  AgentNode* a_ = nullptr;
  AgentNode* b_ = nullptr;
  std::string nsswitch_;
};

TEST_F(VirtualLanNames, TheSystemResolverAnswersTheZone) {
  auto bAddress = virtualAddress(*b_), aAddress = virtualAddress(*a_);
  ASSERT_TRUE(succeeded(bAddress));
  ASSERT_TRUE(succeeded(aAddress));

  const ProgramResult hosts = withModule(*a_, {"/usr/bin/getent", "hosts", "pcb.velmor"});
  ASSERT_TRUE(hosts.ok()) << hosts.describe();
  EXPECT_TRUE(hosts.out.starts_with(*bAddress + " ")) << hosts.out;
  EXPECT_EQ(lookup(*a_, "pcb.lab.velmor"), *bAddress);
  EXPECT_EQ(lookup(*a_, "alpha.velmor"), *aAddress) << "this computer's own name";
  EXPECT_EQ(lookup(*b_, "alpha.velmor"), *aAddress);
  EXPECT_EQ(lookup(*a_, "nobody.velmor"), "");

  const ProgramResult reverse = withModule(*a_, {"/usr/bin/getent", "hosts", *bAddress});
  ASSERT_TRUE(reverse.ok()) << reverse.describe();
  EXPECT_NE(reverse.out.find("pcb.lab.velmor"), std::string::npos) << reverse.out;

  const ProgramResult ping = withModule(*a_, {"/usr/bin/ping", "-c", "2", "-W", "5", "pcb.velmor"});
  EXPECT_TRUE(ping.ok()) << ping.describe();

  // velmorctl says the same as the responder, and why.
  const ProgramResult why = a_->ctl({"resolve", "pcb.velmor"});
  EXPECT_TRUE(why.ok()) << why.describe();
  EXPECT_NE(why.out.find(*bAddress), std::string::npos) << why.out;
  const ProgramResult status = a_->ctl({"status"});
  EXPECT_NE(status.out.find("pcb.velmor"), std::string::npos) << status.out;

  // A rename reaches the other computer's zone through the member lists.
  const auto renamedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(b_->ctl({"settings", "set", "--name", "renamed-b"}).ok());
  EXPECT_EQ(awaitLookup(*a_, "renamed-b.velmor"), *bAddress);
  std::printf("[ figures  ] rename answered after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - renamedAt).count());

  // With the coordinator gone the names stay: the member lists and the addresses are kept.
  ASSERT_TRUE(succeeded(lan_->coordinator().stop()));
  ASSERT_TRUE(succeeded(
      a_->waitState([](const desktop::State& s) { return !s.Connected && s.Busy; }, "offline")));
  EXPECT_EQ(lookup(*a_, "renamed-b.velmor"), *bAddress);
  EXPECT_EQ(lookup(*a_, "renamed-b.lab.velmor"), *bAddress);
}

// The byte counts dig reports: the query it sent and the answer it got, and the answer's code
// (with +qr the query's own header comes first: the last code is the answer's).
struct DigSizes {
  long query = -1, answer = -1;
  std::string status;
};

DigSizes digSizes(const std::string& out) {
  DigSizes sizes;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(QUERY SIZE: (\d+))"))) sizes.query = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(MSG SIZE\s+rcvd: (\d+))")))
    sizes.answer = std::stol(m[1]);
  const std::regex status(R"(status: (\w+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator();
       ++it)
    sizes.status = (*it)[1];
  return sizes;
}

TEST_F(VirtualLanNames, RefusesOtherZonesLeaksNothingAndNeverAmplifies) {
  auto aAddress = virtualAddress(*a_);
  ASSERT_TRUE(succeeded(aAddress));
  auto dig = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/dig", "+tries=1", "+timeout=3", "+qr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return a_->run(argv);
  };

  // Another zone: refused, and no recursion offered.
  const ProgramResult other = dig({"@" + std::string(kResponder), "example.com", "A"});
  EXPECT_EQ(digSizes(other.out).status, "REFUSED") << other.describe();
  const ProgramResult otherOnAdapter = dig({"@" + *aAddress, "example.com", "A"});
  EXPECT_EQ(digSizes(otherOnAdapter.out).status, "REFUSED") << otherOnAdapter.describe();

  // Over UDP the answer is never larger than the query: one that does not fit comes truncated,
  // and dig's own retry over TCP gets it whole.
  for (const std::string& name : {std::string("pcb.velmor"), std::string("pcb.lab.velmor")}) {
    const ProgramResult udp = dig({"@" + *aAddress, "+ignore", "+noedns", name, "A"});
    const DigSizes sizes = digSizes(udp.out);
    ASSERT_GT(sizes.query, 0) << udp.describe();
    ASSERT_GT(sizes.answer, 0) << udp.describe();
    EXPECT_LE(sizes.answer, sizes.query) << udp.describe();
    EXPECT_NE(udp.out.find(" tc"), std::string::npos) << udp.describe();
    const ProgramResult retried = dig({"@" + *aAddress, "+noedns", name, "A"});
    EXPECT_EQ(digSizes(retried.out).status, "NOERROR") << retried.describe();
  }

  // Lookups of the zone through the system resolver never leave on the underlay, found or not;
  // and a query from the underlay with a source that is not this computer's gets nothing back.
  // tcpdump watches alpha's underlay both ways.
  const std::string dumpOut = lan_->scratch() + "/names-tcpdump.out";
  const std::string dumpErr = lan_->scratch() + "/names-tcpdump.err";
  Child dump;
  ASSERT_TRUE(succeeded(
      dump.start(a_->ns().command({"/usr/bin/tcpdump", "-i", "eth0", "-n", "-l", "-p", "port 53"}),
                 dumpOut, dumpErr)));
  const auto started = std::chrono::steady_clock::now();
  while (readText(dumpErr).find("listening on") == std::string::npos &&
         std::chrono::steady_clock::now() - started < 30s)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(readText(dumpErr).find("listening on"), std::string::npos) << readText(dumpErr);

  for (const char* name : {"pcb.velmor", "nobody.velmor", "x.y.velmor"})
    EXPECT_NE(withModule(*a_, {"/usr/bin/getent", "hosts", name}).status, -1) << name;
  // The hub routes alpha's virtual address to alpha's underlay address and asks from there.
  ASSERT_TRUE(succeeded(lan_->underlay().hub().ip(
      {"route", "add", *aAddress + "/32", "via", a_->underlayAddress()})));
  const ProgramResult fromHub = lan_->underlay().hub().run(
      {"/usr/bin/dig", "+tries=1", "+timeout=2", "@" + *aAddress, "pcb.velmor", "A"});
  EXPECT_EQ(digSizes(fromHub.out).answer, -1) << fromHub.describe();
  // Last, one datagram to port 53 that must be seen, so that the capture is known to work.
  const std::string control = a_->underlayAddress() + ".";
  ASSERT_TRUE(succeeded(sendUdp(a_->ns(), lan_->underlay().hubAddress(), 53, "control")));
  while (readText(dumpOut).find(control) == std::string::npos &&
         std::chrono::steady_clock::now() - started < 60s)
    std::this_thread::sleep_for(100ms);
  dump.stop(SIGINT);

  const std::string seen = readText(dumpOut);
  const std::regex packet(R"(IP (\d+\.\d+\.\d+\.\d+)\.(\d+) > (\d+\.\d+\.\d+\.\d+)\.(\d+):)");
  int fromAlpha = 0, queriesFromHub = 0;
  for (auto it = std::sregex_iterator(seen.begin(), seen.end(), packet);
       it != std::sregex_iterator(); ++it) {
    const std::string source = (*it)[1], destination = (*it)[3];
    EXPECT_NE(source, *aAddress) << "an answer went out on the underlay:\n" << seen;
    if (source == a_->underlayAddress()) ++fromAlpha;
    if (destination == *aAddress) ++queriesFromHub;
  }
  EXPECT_EQ(fromAlpha, 1) << "only the control datagram leaves alpha for port 53:\n" << seen;
  EXPECT_GE(queriesFromHub, 1) << "the hub's query arrived:\n" << seen;
}

}  // namespace
}  // namespace velmor::integration
