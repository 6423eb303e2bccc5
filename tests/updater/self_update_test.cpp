// The whole road of an automatic update on one machine of the test's own: an installed service
// (an older .run installer, started through the init script), a newer release signed and served
// by the update host, the schedule's check at two minutes on a clock that jumps, the installer
// started outside the service, and the service back with the new build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/file.h"
#include "release_key.h"
#include "settings/deployment.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "updater/check.h"
#include "updater/schedule.h"
#include "updater/start_installer.h"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::shell;

// Pid file that agentPid reads to find the running service; inside the sandbox /run is an empty
// tmpfs, so only a service started by this test can have written it.
constexpr const char* kPidFile = "/run/velmor-agent.pid";

// Reads the whole file in binary mode; a missing file gives "", which agentPid turns into 0,
// meaning no service.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits of the schedule pass at once; it ends when the next wait would pass `end`.
class JumpingClock final : public core::EngineClock {
 public:
  // end is the total simulated time the schedule may wait. With end = kFirstCheckDelay, a first
  // wait of exactly that length passes because 0 + d equals end and is not greater. Any later
  // positive wait would pass end, so Sleep refuses it and the schedule ends.
  explicit JumpingClock(core::Clock::duration end) : end_(end) {}
  // Time is only the sum of granted waits, so the schedule sees the clock jump by exactly what it
  // asked for and never otherwise advance.
  core::Clock::time_point Now() override { return core::Clock::time_point() + elapsed_; }
  std::chrono::system_clock::time_point Wall() override { return {}; }
  // Returns at once and never blocks. A refused wait, whether cancelled or past end, leaves
  // elapsed_ unchanged and reports false.
  bool Sleep(const core::Context& ctx, core::Clock::duration d) override {
    if (ctx.Done() || elapsed_ + d > end_) return false;
    elapsed_ += d;
    return true;
  }

 private:
  core::Clock::duration end_;
  core::Clock::duration elapsed_{};
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  // The scratch folder is opened to others with 0755. Certificates come first because enterSandbox
  // needs ca.pem. The update server starts only after the sandbox is entered, so nginx listens
  // inside the new network namespace. Every failure skips the test rather than failing it.
  void SetUp() override {
    ::chmod(scratch_.path().c_str(), 0755);
    std::string failure = testing::makeCertificates(scratch_.path());
    if (failure.empty())
      failure = testing::enterSandbox(scratch_.path(), readText(scratch_ / "ca.pem"));
    if (!failure.empty()) GTEST_SKIP() << failure;
    server_ = std::make_unique<testing::UpdateServer>(scratch_.path());
    if (!server_->failure().empty()) GTEST_SKIP() << server_->failure();
    // Points the data root, the install prefix and the unit, init and autostart folders at
    // scratch, so the installer and the service write only there.
    for (auto [name, dir] : {std::pair{"ProgramData", "data"},
                             {"VELMOR_PREFIX", "opt"},
                             {"VELMOR_UNIT_DIR", "units"},
                             {"VELMOR_INIT_DIR", "init.d"},
                             {"VELMOR_AUTOSTART_DIR", "autostart"}})
      ::setenv(name, (scratch_ / dir).c_str(), 1);
    ::setenv("VELMOR_SYSTEMD", "auto", 1);
  }
  // Stops the service through its init script first, then kills whatever pid is still recorded.
  // The environment variables are cleared so no other test inherits them.
  void TearDown() override {
    (void)shell("'" + (scratch_ / "init.d/velmor-agent") + "' stop > /dev/null 2>&1");
    if (pid_t pid = agentPid(); pid > 0) ::kill(pid, SIGKILL);
    for (const char* name : {"ProgramData", "VELMOR_PREFIX", "VELMOR_UNIT_DIR", "VELMOR_INIT_DIR",
                             "VELMOR_AUTOSTART_DIR", "VELMOR_SYSTEMD"})
      ::unsetenv(name);
  }

  // Velmor-Setup-<version>.run with this build's agent and a stand-in desktop program that
  // names the version.
  std::string buildInstaller(const std::string& version) const {
    // Each version gets its own programs folder, so two builds never mix their files.
    const std::string programs = scratch_ / ("programs-" + version);
    fs::create_directories(programs);
    // Without its debugging information the agent packs in a moment.
    EXPECT_EQ(shell("objcopy --strip-debug '" + std::string(VELMOR_BINARY_DIR) +
                    "/cmd/agent/agent' '" + programs + "/agent'"),
              "");
    std::ofstream(programs + "/client") << "#!/bin/sh\n# build " << version << "\n";
    // make-installer.sh packs the programs folder into an installer in scratch; shell returns ""
    // when the script exits 0.
    EXPECT_EQ(shell("sh '" + std::string(VELMOR_SOURCE_DIR) + "/packaging/make-installer.sh' '" +
                    programs + "' '" + scratch_.path() + "' " + version + " > /dev/null"),
              "");
    return scratch_ / installerName(version);
  }

  // A non-numeric pid file makes std::stol throw.
  static pid_t agentPid() {
    std::string text = readText(kPidFile);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // The service runs the installed program and has published its endpoint.
  bool serviceUp() const {
    // Polls up to 150 times at 100 ms, about 15 s. It requires a live pid, a /proc exe that is the
    // installed agent, and a published control.json. The exe check stops an older process or a
    // different binary from counting as the service.
    const std::string agent = scratch_ / "opt/bin/agent";
    for (int i = 0; i < 150; ++i) {
      pid_t pid = agentPid();
      std::error_code ec;
      if (pid > 0 && ::kill(pid, 0) == 0 &&
          fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == agent &&
          fs::exists(scratch_ / "data/Orvantis/device/control.json"))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  velmor::testing::TempDir scratch_;
  std::unique_ptr<testing::UpdateServer> server_;
  testing::ReleaseKey key_;
};

// Installs 0.0.1, publishes a signed 999.0.0 on the update host and runs the real schedule on a
// jumping clock. It then checks that the new build is installed and that a new service process has
// replaced the old one.
TEST_F(SelfUpdateTest, TheScheduleInstallsANewerBuildAndTheServiceComesBack) {
  // The silent install starts the service through the init script; serviceUp waits for it.
  ASSERT_EQ(shell("sh '" + buildInstaller("0.0.1") + "' --silent"), "");
  ASSERT_TRUE(serviceUp());
  // The old pid and endpoint file are kept so the later checks can prove that a different process
  // published a new endpoint.
  const pid_t before = agentPid();
  const std::string control = readText(scratch_ / "data/Orvantis/device/control.json");

  // The release, and this machine pointed at its update host.
  const std::string installer = readText(buildInstaller("999.0.0"));
  // The path matches the URL in the manifest below, so the check downloads exactly these bytes.
  server_->put("/ver/velmor/Velmor-Setup-999.0.0.run", installer);
  // The manifest carries the SHA-256 and the size of the exact bytes served, signed by key_, whose
  // public half goes into the deployment settings.
  server_->put("/ver/velmor/latest.json",
               key_.envelope(Manifest{"999.0.0",
                                      "https://updates.velmor.test/ver/velmor/"
                                      "Velmor-Setup-999.0.0.run",
                                      core::hex_encode(core::sha256(core::as_bytes(installer))),
                                      static_cast<std::int64_t>(installer.size())}));
  const std::string deployment =
      R"({"UpdateHost":"updates.velmor.test","UpdateKey":")" + key_.publicKeyText() + R"("})";
  // WriteFileAtomic returns an error, which is false on success.
  ASSERT_FALSE(core::WriteFileAtomic(settings::DeploymentSettingsPath(), core::as_bytes(deployment),
                                     0600, "deployment-"));

  // The real schedule parts, with only the clock replaced. runSchedule returns once JumpingClock
  // refuses the wait after the first check, so the test ends without real waiting. The predicate
  // passed returns true every time.
  ScheduleParts parts = realScheduleParts();
  parts.clock = std::make_shared<JumpingClock>(kFirstCheckDelay);
  runSchedule(
      core::Context(), [] { return true; }, parts);

  // Only the 999.0.0 installer writes this client text, so a match shows the new build was
  // installed.
  EXPECT_EQ(readText(scratch_ / "opt/bin/client"), "#!/bin/sh\n# build 999.0.0\n");
  EXPECT_TRUE(serviceUp());
  // A new pid, together with the old one no longer answering signal 0, shows the service was
  // restarted rather than left running.
  EXPECT_NE(agentPid(), before);
  EXPECT_NE(::kill(before, 0), 0);
  EXPECT_NE(readText(scratch_ / "data/Orvantis/device/control.json"), control);
  // The downloaded installer stays in the download folder with the served bytes.
  EXPECT_EQ(readText(downloadDirectory() + "/Velmor-Setup-999.0.0.run"), installer);
  // The updating marker must be gone once the update has finished.
  EXPECT_FALSE(fs::exists(scratch_ / "data/Orvantis/device/updating"));
}

TEST_F(SelfUpdateTest, AManualUpdateBringsTheDesktopProgramBackAfterTheMarker) {
  const std::string programs = scratch_ / "programs-manual", seen = scratch_ / "client-saw";
  fs::create_directories(programs);
  std::ofstream(programs + "/agent") << "#!/bin/sh\n";
  std::ofstream(programs + "/client")
      << "#!/bin/sh\nif [ -e '" << (scratch_ / "data/Orvantis/device/updating")
      << "' ]; then echo marker > '" << seen << "'; else echo clear > '" << seen << "'; fi\n";
  ASSERT_EQ(shell("sh '" + std::string(VELMOR_SOURCE_DIR) + "/packaging/make-installer.sh' '" +
                  programs + "' '" + scratch_.path() + "' 2.0.0 > /dev/null"),
            "");
  ::setenv("VELMOR_SYSTEMD", "no", 1);
  ::setenv("DISPLAY", ":0", 1);
  // VELMOR_SYSTEMD=no and DISPLAY are set just before this call, and DISPLAY is cleared just
  // after. runInstaller is given the --manual-update argument.
  auto err = runInstaller(core::Context(), scratch_ / installerName("2.0.0"), {"--manual-update"});
  ::unsetenv("DISPLAY");
  ASSERT_FALSE(err) << err.text();
  for (int i = 0; i < 100 && readText(seen).empty(); ++i) std::this_thread::sleep_for(50ms);
  // "clear" means the desktop program was started only after the marker had been removed.
  EXPECT_EQ(readText(seen), "clear\n");
}

}  // namespace
}  // namespace velmor::updater
