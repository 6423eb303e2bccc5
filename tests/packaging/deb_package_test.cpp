// The Debian package on this machine, as root: apt installs it from the file and the service
// starts, a newer package replaces the programs and restarts the service, removal stops it and
// takes away the programs and the adapter, and a purge leaves nothing. It runs in namespaces of the
// test's own (the adapter in its own network, an empty /run) with the data root in a scratch
// folder, and with the init system simulated as a sysvinit machine in runlevel 2 that allows
// services to start (this machine may run no init system at all).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/file.h"
#include "platform/system.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::testing::shell;

constexpr const char* kPidFile = "/run/velmor-agent.pid";
constexpr const char* kAgent = "/opt/velmor/bin/agent";
constexpr const char* kClient = "/opt/velmor/bin/client";
constexpr const char* kServiceAlias = "/etc/systemd/system/VelmorClient.service";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool installed() {
  return shell("dpkg-query -W -f='${Status}' velmor | grep -q ' installed'").empty();
}

// dpkg knows the package in any state: installed, half set up, or removed with its conffiles,
// which a later install would then not bring back.
bool known() { return shell("dpkg-query -W velmor > /dev/null 2>&1").empty(); }

// Why this machine cannot take the test, or "".
std::string unsuitable() {
  if (::geteuid() != 0) return "needs root (installs a package)";
  if (::access("/usr/bin/dpkg-deb", X_OK) != 0 || ::access("/usr/bin/apt-get", X_OK) != 0)
    return "dpkg-deb and apt-get are needed";
  if (installed()) return "a velmor package is installed on this machine; left alone";
  if (fs::exists("/opt/velmor")) return "/opt/velmor exists outside any package; left alone";
  return "";
}

class DebPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = unsuitable(); !why.empty()) GTEST_SKIP() << why;
    ::chmod(scratch_.path().c_str(), 0755);
    auto sandbox = updater::testing::enterSandbox(scratch_.path(), "");
    if (!sandbox.empty()) GTEST_SKIP() << sandbox;
    allowServices();
    // What a run that was killed part way left behind.
    if (known()) (void)shell("dpkg --purge --force-all velmor > /dev/null 2>&1");
    ::setenv("ProgramData", (scratch_ / "data").c_str(), 1);
    // The maintainer scripts name the NSS module in this file instead of the machine's own.
    std::ofstream(nsswitch()) << "passwd: files\nhosts: files dns\n";
    ::setenv("VELMOR_NSSWITCH", nsswitch().c_str(), 1);
    ::setenv("RUNLEVEL", "2", 1);
    ::setenv("PREVLEVEL", "N", 1);
    ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  }
  void TearDown() override {
    if (known()) (void)shell("dpkg --purge velmor > /dev/null 2>&1");
    if (pid_t pid = agentPid(); pid > 0) ::kill(pid, SIGKILL);
    for (const char* name :
         {"ProgramData", "VELMOR_NSSWITCH", "RUNLEVEL", "PREVLEVEL", "DEBIAN_FRONTEND"})
      ::unsetenv(name);
  }

  // A container's policy may forbid starting services from packages; this machine allows it.
  // Once per process: the sandbox's /run keeps the allowing policy for as long as it lives.
  static void allowServices() {
    static const bool done = [] {
      if (!fs::exists("/usr/sbin/policy-rc.d")) return true;
      const char* policy = "/run/velmor-test-policy-rc.d";
      std::ofstream(policy) << "#!/bin/sh\nexit 0\n";
      ::chmod(policy, 0755);
      return ::mount(policy, "/usr/sbin/policy-rc.d", nullptr, MS_BIND, nullptr) == 0;
    }();
    ASSERT_TRUE(done) << "could not allow services to start";
  }

  // The package of a version: the agent of this build and a stand-in desktop program that
  // carries a mark, so that the installed files tell the versions apart.
  void build(const std::string& version, const std::string& mark) {
    const std::string programs = scratch_ / ("programs-" + version);
    fs::create_directories(programs);
    fs::copy_file(std::string(VELMOR_BINARY_DIR) + "/cmd/agent/agent", programs + "/agent");
    fs::copy_file(std::string(VELMOR_BINARY_DIR) + "/nss/libnss_velmor.so.2",
                  programs + "/libnss_velmor.so.2");
    std::ofstream(programs + "/client") << "#!/bin/sh\n# velmor-test-build-" << mark << "\n";
    ASSERT_EQ(shell("sh '" + std::string(VELMOR_SOURCE_DIR) + "/packaging/make-deb.sh' '" +
                    programs + "' '" + scratch_.path() + "' " + version + " > /dev/null"),
              "");
  }
  // The package of a version, built when first asked for.
  std::string deb(const std::string& version) {
    const std::string path = scratch_ / ("velmor_" + version + "_" + arch() + ".deb");
    if (!fs::exists(path)) build(version, version == "0.0.1" ? "old" : "new");
    return path;
  }
  static std::string arch() {
    std::string out = readText("/var/lib/dpkg/arch-native");
    if (out.empty()) out = "amd64";
    return out.substr(0, out.find('\n'));
  }
  // Runs a package tool, its output shown only when it fails.
  std::string run(const std::string& command) const {
    const std::string log = scratch_ / "tool.log";
    return shell(command + " > '" + log + "' 2>&1 || { cat '" + log + "'; exit 1; }");
  }
  std::string apt(const std::string& args) const {
    return run("apt-get -y -q -o DPkg::Lock::Timeout=120 " + args);
  }
  std::string dpkg(const std::string& args) const { return run("dpkg " + args); }

  static pid_t agentPid() {
    std::string text = readText(kPidFile);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
  std::string deviceDir() const { return scratch_ / "data/Orvantis/device"; }
  // The service is up: its process runs the installed program and has published its endpoint.
  bool serviceUp() const {
    for (int i = 0; i < 150; ++i) {
      pid_t pid = agentPid();
      std::error_code ec;
      if (alive(pid) && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == kAgent &&
          fs::exists(deviceDir() + "/control.json"))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool adapterPresent() const { return shell("ip link show dev velmor0").empty(); }
  std::string nsswitch() const { return scratch_ / "nsswitch.conf"; }
  // The hosts line of that file.
  std::string hostsLine() const {
    std::istringstream in(readText(nsswitch()));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("hosts:")) return line;
    return "";
  }
  // Where the package puts the NSS module: glibc's folder for this machine's architecture.
  static std::string nssModule() {
    utsname u{};
    ::uname(&u);
    return std::string("/usr/lib/") + u.machine + "-linux-gnu/libnss_velmor.so.2";
  }

  velmor::testing::TempDir scratch_;
};

// One test for the whole life of the package: there is one package database on the machine, and
// its steps must not run beside each other.
TEST_F(DebPackageTest, InstallsUpgradesRemovesAndPurges) {
  ASSERT_EQ(apt("install '" + deb("0.0.1") + "'"), "");
  EXPECT_TRUE(serviceUp());
  const pid_t first = agentPid();
  EXPECT_NE(readText(kClient).find("velmor-test-build-old"), std::string::npos);
  EXPECT_TRUE(adapterPresent());
  EXPECT_EQ(readText(deviceDir() + "/adapter.json"), R"({"Interface":"velmor0","LastIP":""})");
  EXPECT_FALSE(fs::exists(deviceDir() + "/updating"));
  EXPECT_TRUE(fs::exists(nssModule()));
  EXPECT_EQ(hostsLine(), "hosts: files velmor [!UNAVAIL=return] dns");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(kServiceAlias, ec).filename(), "velmor-agent.service")
      << "the service answers to the name the programs' messages give it: " << ec.message();

  // The adapter's last address survives an upgrade.
  std::ofstream(deviceDir() + "/adapter.json", std::ios::trunc)
      << R"({"Interface":"velmor0","LastIP":"10.204.7.8"})";
  ASSERT_EQ(apt("install '" + deb("0.0.2") + "'"), "");
  EXPECT_TRUE(serviceUp());
  EXPECT_NE(agentPid(), first);
  EXPECT_FALSE(alive(first));
  EXPECT_NE(readText(kClient).find("velmor-test-build-new"), std::string::npos);
  EXPECT_EQ(readText(deviceDir() + "/adapter.json"),
            R"({"Interface":"velmor0","LastIP":"10.204.7.8"})");
  EXPECT_FALSE(fs::exists(deviceDir() + "/updating"));
  EXPECT_EQ(shell("dpkg-query -W -f='${Version}' velmor | grep -qx 0.0.2"), "");
  EXPECT_EQ(hostsLine(), "hosts: files velmor [!UNAVAIL=return] dns") << "named once";

  const pid_t agent = agentPid();
  ASSERT_EQ(dpkg("--remove velmor"), "");
  EXPECT_FALSE(alive(agent));
  EXPECT_FALSE(adapterPresent());
  EXPECT_FALSE(fs::exists("/opt/velmor"));
  EXPECT_FALSE(fs::exists("/lib/systemd/system/velmor-agent.service"));
  EXPECT_FALSE(fs::exists(deviceDir() + "/adapter.json"));
  EXPECT_FALSE(fs::exists(nssModule()));
  EXPECT_EQ(hostsLine(), "hosts: files dns");
  EXPECT_TRUE(fs::exists(deviceDir()));  // identity and preferences stay until a purge

  ASSERT_EQ(dpkg("--purge velmor"), "");
  EXPECT_FALSE(installed());
  EXPECT_FALSE(fs::exists(scratch_ / "data/Orvantis"));
  EXPECT_FALSE(fs::exists("/etc/init.d/velmor-agent"));
  EXPECT_FALSE(fs::exists("/etc/rc2.d/S01velmor-agent"));
  EXPECT_FALSE(fs::is_symlink(kServiceAlias));
}

}  // namespace
}  // namespace velmor
