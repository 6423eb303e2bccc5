// The Windows form of starting the installer: the program itself by its full path, its
// arguments passed whole, its exit status, and a wait that the service's stop ends while the
// installer carries on.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "installer_fixture.h"
#include "installer_stub.h"
#include "support/access_list_windows.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/installer_file.h"
#include "updater/start_installer.h"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;

// Polls up to 400 × 50 ms, 20 s.
bool waitFor(const std::string& path) {
  for (int i = 0; i < 400 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path);
}

// On Windows the installer executable itself comes first, followed by its arguments. The systemd
// flag and ProgramData play no part, and systemdRuns reports false.
TEST(InstallerCommand, TheInstallerItselfWithItsArguments) {
  EXPECT_EQ(installerCommand("C:/ProgramData/Orvantis/updates/Velmor-Setup-1.2.3.exe",
                             kAutoUpdateArguments, false, "C:/ProgramData"),
            (std::vector<std::string>{"C:/ProgramData/Orvantis/updates/Velmor-Setup-1.2.3.exe",
                                      "--silent", "--auto-update"}));
  EXPECT_FALSE(systemdRuns());
}

// The arguments include spaces, quotes, trailing and doubled backslashes, an empty string, a tab
// and non-Latin text. The stub writes each argument it receives on its own line in .args, so equal
// text shows each argument arrived as one whole piece.
TEST(RunDetached, PassesEveryArgumentWhole) {
  velmor::testing::TempDir dir;
  const std::string installer = dir / "Velmor-Setup-1.2.3.exe";
  ASSERT_TRUE(placeStub(installer));
  const std::vector<std::string> args = {
      "--silent",
      "two words",
      "say \"hi\"",
      "trailing\\",
      "C:\\dir with space\\",
      "back\\\\slashes\\\"quote",
      "",
      "tab\there",
      "Ереван",
  };
  std::vector<std::string> command{installer};
  command.insert(command.end(), args.begin(), args.end());
  ASSERT_FALSE(runDetached(core::Context(), command));
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(readText(installer + ".args"), want);
}

// The stub exits with the number in .exit. A missing program fails with a "start <path>: " prefix
// and ENOENT, and an empty command is an error.
TEST(RunDetached, FailuresAreErrors) {
  velmor::testing::TempDir dir;
  const std::string installer = dir / "Velmor-Setup-1.2.3.exe";
  ASSERT_TRUE(placeStub(installer));
  writeFile(installer + ".exit", "3");
  EXPECT_EQ(runDetached(core::Context(), {installer}).text(), "installer: exit status 3");
  const core::Error missing = runDetached(core::Context(), {dir / "missing.exe"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text().rfind("start " + (dir / "missing.exe") + ": ", 0), 0u) << missing.text();
  EXPECT_TRUE(missing.has_code(ENOENT)) << missing.code();
  EXPECT_TRUE(runDetached(core::Context(), {}));
}

TEST(RunDetached, TheServiceStoppingEndsTheWaitNotTheInstaller) {
  velmor::testing::TempDir dir;
  const std::string installer = dir / "Velmor-Setup-1.2.3.exe";
  ASSERT_TRUE(placeStub(installer));
  writeFile(installer + ".wait", "");
  const core::Context ctx = core::Context().WithCancel();
  std::thread stopper([&] {
    waitFor(installer + ".started");
    ctx.Cancel();  // the service stops while its installer runs
  });
  EXPECT_TRUE(runDetached(ctx, {installer}).is(core::ErrCancelled()));
  stopper.join();
  // .done is absent, which shows runDetached returned on cancellation while the installer was
  // still waiting.
  EXPECT_FALSE(fs::exists(installer + ".done"));
  writeFile(installer + ".go", "");
  EXPECT_TRUE(waitFor(installer + ".done"));  // the installer carried on
}

// storeInstaller places the installer under ProgramData/Orvantis/updates with the version in its
// name. runInstaller starts it there with kAutoUpdateArguments, which the stub records one per
// line.
TEST(RunInstaller, TheStoredInstallerStartsWithTheAutomaticArguments) {
  velmor::testing::TempDir tmp;
  ProgramDataScope data(tmp.path());
  const std::string staged = tmp / "staged.exe";
  ASSERT_TRUE(placeStub(staged));
  const std::string body = readText(staged);
  auto path = storeInstaller(core::as_bytes(body), manifestOf(body, "1.2.3"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, tmp.path() + "/Orvantis/updates/Velmor-Setup-1.2.3.exe");
  core::Error err = runInstaller(core::Context(), *path, kAutoUpdateArguments);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(readText(*path + ".args"), "--silent\n--auto-update\n");
}

// Write access granted to everyone makes runInstaller refuse the file with EPERM and "untrusted
// path". The missing .args shows the stub never ran.
TEST(RunInstaller, AnInstallerOthersCanChangeIsNotStarted) {
  velmor::testing::TempDir tmp;
  const std::string installer = tmp / "updates/Velmor-Setup-1.2.3.exe";
  ASSERT_TRUE(placeStub(installer));
  velmor::testing::AddGrant(installer, velmor::testing::Principal::everyone, FILE_GENERIC_WRITE);
  core::Error err = runInstaller(core::Context(), installer, {"--manual-update"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.has_code(EPERM)) << "a refusal is a failure to start: " << err.text();
  EXPECT_NE(err.text().find("untrusted path"), std::string::npos) << err.text();
  EXPECT_FALSE(fs::exists(installer + ".args")) << "started";
}

}  // namespace
}  // namespace velmor::updater
