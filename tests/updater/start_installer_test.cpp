/*
 * Checks that installerCommand builds the systemd-run and the plain-shell command lines. It also
 * checks that runDetached, here called with only a command and no context, runs the command in a
 * new session, waits for it, and reports exit status, a killing signal and a missing program as
 * errors.
 */
#include "updater/start_installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace velmor::updater {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstallerCommand, UnderSystemdAUnitOfItsOwn) {
  auto command = installerCommand("/var/lib/Orvantis/updates/Velmor-Setup-1.2.3.run",
                                  kAutoUpdateArguments, true, "/srv/root");
  EXPECT_EQ(command,
            (std::vector<std::string>{
                "/usr/bin/systemd-run", "--quiet", "--collect", "--wait", "--service-type=exec",
                "--unit=velmor-update", "--setenv=ProgramData=/srv/root", "--", "/usr/bin/sh",
                "/var/lib/Orvantis/updates/Velmor-Setup-1.2.3.run", "--silent", "--auto-update"}));
}

TEST(InstallerCommand, WithoutSystemdTheShell) {
  auto command = installerCommand("/u/Velmor-Setup-1.2.3.run", {"--manual-update"}, false, "");
  EXPECT_EQ(command, (std::vector<std::string>{"/usr/bin/sh", "/u/Velmor-Setup-1.2.3.run",
                                               "--manual-update"}));
}

TEST(RunDetached, RunsInASessionOfItsOwnWithTheArgumentsAndWaits) {
  velmor::testing::TempDir dir;
  const std::string script = dir / "installer.run", out = dir / "out";
  std::ofstream(script) << "echo \"$@\" > " << out << "\n"
                        << "ps -o sid= -p $$ | tr -d ' ' >> " << out << "\n"
                        << "echo to-stdout; echo to-stderr >&2\n";
  // The false return is the empty error, meaning the script exited 0.
  ASSERT_FALSE(runDetached(installerCommand(script, kAutoUpdateArguments, false, "")));
  std::istringstream lines(readText(out));
  std::string args, sid;
  std::getline(lines, args);
  std::getline(lines, sid);
  EXPECT_EQ(args, "--silent --auto-update");
  // The script's session id must differ from the test process's own session id.
  EXPECT_NE(sid, std::to_string(::getsid(0)));
}

TEST(RunDetached, FailuresAreErrors) {
  velmor::testing::TempDir dir;
  const std::string script = dir / "fails.run";
  std::ofstream(script) << "exit 3\n";
  // A non-zero exit comes back as "installer: exit status N"; here N is 3.
  EXPECT_EQ(runDetached({"/usr/bin/sh", script}).text(), "installer: exit status 3");
  std::ofstream(script, std::ios::trunc) << "kill -KILL $$\n";
  EXPECT_EQ(runDetached({"/usr/bin/sh", script}).text(), "installer: signal: Killed");
  // A missing program still returns an error, but the test does not fix its text.
  EXPECT_TRUE(runDetached({dir / "missing"}));
}

}  // namespace
}  // namespace velmor::updater
