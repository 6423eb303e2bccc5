/*
 * Checks Admin, ExecutablePath and StartInterface on a POSIX system: exit codes, signalled
 * programs included, and a started program leading its own session in its program's directory. It
 * also checks that an elevation command is pkexec, then env with the given assignments, then the
 * program and its arguments. The last test requires elevatedEnvironment to carry LOCALAPPDATA and
 * DISPLAY from the caller.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Process, AdminIsTheSuperUser) { EXPECT_EQ(Admin(), ::geteuid() == 0); }

TEST(Process, ExecutablePathIsThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_test");
}

struct ExitCase {
  std::string script;
  int code;
};

TEST(StartInterface, ExitCodesOfEndedPrograms) {
  // A shell killed by a signal yields 128 plus the signal number; for example, 139 for SIGSEGV.
  for (const auto& c :
       {ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3}, ExitCase{"kill -KILL $$", 128 + SIGKILL},
        ExitCase{"kill -SEGV $$", 128 + SIGSEGV}}) {
    auto started = StartInterface("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(started) << started.error().text();
    auto ended = started->process.Wait(30s);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_TRUE(*ended) << c.script;
    EXPECT_EQ(started->process.ExitCode(), c.code) << c.script;
  }
}

TEST(StartInterface, ASessionOfItsOwnInTheProgramsDirectory) {
  testing::TempDir tmp;
  const std::string out = tmp / "out";
  // The session id is field 6 of /proc/self/stat; the command's name holds no blank here.
  auto started = StartInterface(
      "/bin/sh", {"-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) $(pwd) > " + out + "; sleep 30"});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->independent);
  // Up to 3000 polls of 10 ms, 30 s in all, wait for the child to write its three fields.
  for (int i = 0; i < 3000 && readFile(out).empty(); ++i) ::usleep(10000);
  std::istringstream fields(readFile(out));
  std::string pid, sid, dir;
  fields >> pid >> sid >> dir;
  EXPECT_EQ(pid, std::to_string(started->process.pid()));
  EXPECT_EQ(sid, pid) << "leads a session of its own";
  EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical("/bin"));
  // A zero timeout only polls, and the child should still be in its sleep.
  auto running = started->process.Wait(0ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ::kill(started->process.pid(), SIGKILL);
  EXPECT_TRUE(*started->process.Wait(30s));
}

TEST(StartInterface, AMissingProgramIsAnError) {
  EXPECT_FALSE(StartInterface("/nonexistent/client", {}));
}

TEST(Elevate, CommandKeepsTheEnvironmentAndTheArguments) {
  auto command = elevationCommand("/opt/velmor/client", {"DISPLAY=:0", "LOCALAPPDATA=/home/u/x"},
                                  {"--tray", "a b"});
  // The assignments go to env ahead of the program, and the argument a b stays a single element.
  const std::vector<std::string> expected = {
      System("pkexec"),     System("env"), "DISPLAY=:0", "LOCALAPPDATA=/home/u/x",
      "/opt/velmor/client", "--tray",      "a b"};
  EXPECT_EQ(command, expected);
}

TEST(Elevate, EnvironmentNamesTheUsersDataDirectory) {
  ::setenv("LOCALAPPDATA", "/home/u/AppData", 1);
  ::setenv("DISPLAY", ":7", 1);
  // The environment is read at this call, so the values set just above must appear in it.
  auto env = elevatedEnvironment();
  ::unsetenv("LOCALAPPDATA");
  EXPECT_NE(std::find(env.begin(), env.end(), "LOCALAPPDATA=/home/u/AppData"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:7"), env.end());
}

}  // namespace
}  // namespace velmor::platform
