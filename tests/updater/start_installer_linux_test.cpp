// The Linux form of starting the installer: systemd-run or the shell, a session of its own.
#include "updater/start_installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace velmor::updater {
namespace {

// Reads the whole file; a missing file gives "".
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// systemd-run starts the installer from the service manager, not from this process, so ProgramData
// is passed with --setenv. --wait makes the call last until the installer ends, and --unit gives
// it the fixed name velmor-update.
TEST(InstallerCommand, UnderSystemdAUnitOfItsOwn) {
  auto command = installerCommand("/var/lib/Orvantis/updates/Velmor-Setup-1.2.3.run",
                                  kAutoUpdateArguments, true, "/srv/root");
  // kAutoUpdateArguments expands to --silent followed by --auto-update.
  EXPECT_EQ(command,
            (std::vector<std::string>{
                "/usr/bin/systemd-run", "--quiet", "--collect", "--wait", "--service-type=exec",
                "--unit=velmor-update", "--setenv=ProgramData=/srv/root", "--", "/usr/bin/sh",
                "/var/lib/Orvantis/updates/Velmor-Setup-1.2.3.run", "--silent", "--auto-update"}));
}

// Without systemd the .run file is run by sh, and the arguments pass through unchanged.
TEST(InstallerCommand, WithoutSystemdTheShell) {
  auto command = installerCommand("/u/Velmor-Setup-1.2.3.run", {"--manual-update"}, false, "");
  EXPECT_EQ(command, (std::vector<std::string>{"/usr/bin/sh", "/u/Velmor-Setup-1.2.3.run",
                                               "--manual-update"}));
}

// The script records its arguments and its session id, and writes to both stdout and stderr.
TEST(RunDetached, RunsInASessionOfItsOwnWithTheArgumentsAndWaits) {
  velmor::testing::TempDir dir;
  const std::string script = dir / "installer.run", out = dir / "out";
  std::ofstream(script) << "echo \"$@\" > " << out << "\n"
                        << "ps -o sid= -p $$ | tr -d ' ' >> " << out << "\n"
                        << "echo to-stdout; echo to-stderr >&2\n";
  ASSERT_FALSE(
      runDetached(core::Context(), installerCommand(script, kAutoUpdateArguments, false, "")));
  std::istringstream lines(readText(out));
  std::string args, sid;
  std::getline(lines, args);
  std::getline(lines, sid);
  EXPECT_EQ(args, "--silent --auto-update");
  // A session id different from the test's own shows the installer was moved into a new session.
  EXPECT_NE(sid, std::to_string(::getsid(0)));
}

// Exit status 3 and a SIGKILL come back with these texts; a program that does not exist is also an
// error.
TEST(RunDetached, FailuresAreErrors) {
  velmor::testing::TempDir dir;
  const std::string script = dir / "fails.run";
  std::ofstream(script) << "exit 3\n";
  EXPECT_EQ(runDetached(core::Context(), {"/usr/bin/sh", script}).text(),
            "installer: exit status 3");
  std::ofstream(script, std::ios::trunc) << "kill -KILL $$\n";
  EXPECT_EQ(runDetached(core::Context(), {"/usr/bin/sh", script}).text(),
            "installer: signal: Killed");
  EXPECT_TRUE(runDetached(core::Context(), {dir / "missing"}));
}

// Cancelling the context makes runDetached return ErrCancelled while the script keeps running; the
// script writes done only after go appears.
TEST(RunDetached, TheServiceStoppingEndsTheWaitNotTheInstaller) {
  velmor::testing::TempDir dir;
  const std::string script = dir / "slow.run", started = dir / "started", go = dir / "go",
                    done = dir / "done";
  std::ofstream(script) << "touch " << started << "\nwhile [ ! -f " << go
                        << " ]; do sleep 0.05; done\ntouch " << done << "\n";
  // Polls up to 200 × 50 ms, 10 s.
  auto waitFor = [](const std::string& path) {
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(path);
  };
  const core::Context ctx = core::Context().WithCancel();
  std::thread stopper([&] {
    waitFor(started);
    ctx.Cancel();  // the service stops while its installer runs
  });
  EXPECT_TRUE(runDetached(ctx, {"/usr/bin/sh", script}).is(core::ErrCancelled()));
  stopper.join();
  // done is still absent here, which shows the wait ended before the installer finished.
  EXPECT_FALSE(std::filesystem::exists(done));
  std::ofstream(go) << "";
  EXPECT_TRUE(waitFor(done));  // the installer carried on
}

}  // namespace
}  // namespace velmor::updater
