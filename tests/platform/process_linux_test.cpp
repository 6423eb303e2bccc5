/*
 * Checks the Linux process functions: Admin against the effective user id, ExecutablePath, and the
 * exit codes, session and working directory of programs started by StartInterface.
 * elevationCommand builds pkexec, then env with the kept variables, then the program and its
 * arguments. keptEnvironment picks display and language variables through a lookup function, and
 * runElevation turns the command's exit status into a result. writePrompt's script replaces the
 * command's first word, so the tests run without a real prompt.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/system.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

// Reads the whole file, giving an empty string when it cannot be opened; the polling loop below
// relies on that.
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
  // A program ended by a signal reports 128 plus the signal number, as the shell does; for
  // example, 137 for SIGKILL.
  for (const auto& c :
       {ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3}, ExitCase{"kill -KILL $$", 128 + SIGKILL},
        ExitCase{"kill -SEGV $$", 128 + SIGSEGV}}) {
    auto started = StartInterface("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(started) << started.error().text();
    // Wait yields an error or whether the program ended. True here means it ended within 30
    // seconds.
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
  // Polls every 10 ms, up to 3000 times or 30 s in all, because the child writes the file on its
  // own schedule.
  for (int i = 0; i < 3000 && readFile(out).empty(); ++i) ::usleep(10000);
  std::istringstream fields(readFile(out));
  std::string pid, sid, dir;
  fields >> pid >> sid >> dir;
  EXPECT_EQ(pid, std::to_string(started->process.pid()));
  EXPECT_EQ(sid, pid) << "leads a session of its own";
  EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical("/bin"));
  // A zero timeout only polls; false means the child is still in its sleep.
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
  auto command =
      elevationCommand("/opt/velmor/client", {"DISPLAY=:0", "LANG=hy_AM.UTF-8"}, {"--tray", "a b"});
  const std::vector<std::string> expected = {
      System("pkexec"),     System("env"), "DISPLAY=:0", "LANG=hy_AM.UTF-8",
      "/opt/velmor/client", "--tray",      "a b"};
  EXPECT_EQ(command, expected);
}

TEST(Elevate, OnlyTheDisplayAndTheLanguageCrossTheElevation) {
  const std::map<std::string, std::string> caller = {
      {"DISPLAY", ":7"},
      {"XAUTHORITY", "/home/u/.Xauthority"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"XDG_SESSION_TYPE", "x11"},
      {"LANGUAGE", "hy:en"},
      {"LC_ALL", ""},
      {"LC_MESSAGES", "ru_RU.UTF-8"},
      {"LANG", "en_US.UTF-8"},
      {"ProgramData", "/home/u/data"},
      {"LOCALAPPDATA", "/home/u/AppData"},
      {"XDG_STATE_HOME", "/home/u/state"},
      {"XDG_CONFIG_HOME", "/home/u/config"},
      {"HOME", "/home/u"},
      {"COMPUTERNAME", "elsewhere"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"LD_PRELOAD", "/home/u/hook.so"},
      {"PATH", "/home/u/bin:/usr/bin"},
  };
  auto env = keptEnvironment([&caller](const char* name) -> const char* {
    auto it = caller.find(name);
    return it == caller.end() ? nullptr : it->second.c_str();
  });
  // The kept variables come out in an order set by keptEnvironment, not by the caller's sorted
  // map. LC_ALL, empty here, does not appear, and neither do the data paths, HOME, PATH,
  // LD_PRELOAD or the bus address.
  const std::vector<std::string> expected = {"DISPLAY=:7",
                                             "XAUTHORITY=/home/u/.Xauthority",
                                             "WAYLAND_DISPLAY=wayland-0",
                                             "XDG_RUNTIME_DIR=/run/user/1000",
                                             "XDG_SESSION_TYPE=x11",
                                             "LANGUAGE=hy:en",
                                             "LC_MESSAGES=ru_RU.UTF-8",
                                             "LANG=en_US.UTF-8"};
  EXPECT_EQ(env, expected);
}

// A stand-in for the elevation prompt that does what it does to the environment: the program
// starts with a clean one of its own (root's home, a fixed search path), then exits as the
// command did, or with the prompt's own status when told to.
std::string writePrompt(const testing::TempDir& tmp) {
  const std::string prompt = tmp / "pkexec";
  // When PROMPT_STATUS is set, the script exits with that status instead of running the command.
  // Otherwise env -i clears the environment, so only what the command line itself assigns
  // survives.
  std::ofstream(prompt) << "#!/bin/sh\n"
                           "[ -n \"$PROMPT_STATUS\" ] && exit \"$PROMPT_STATUS\"\n"
                           "exec /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin "
                           "\"$@\"\n";
  std::filesystem::permissions(prompt, std::filesystem::perms::owner_all);
  return prompt;
}

TEST(Elevate, TheElevatedCopyReceivesNoneOfTheCallersPlaces) {
  testing::TempDir tmp;
  const std::string prompt = writePrompt(tmp), seen = tmp / "environment";
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("LANG", "hy_AM.UTF-8", 1);
  // Values planted in the caller's environment must not reach the elevated program.
  for (const char* name : {"ProgramData", "LOCALAPPDATA", "XDG_STATE_HOME"})
    ::setenv(name, "/home/u/planted", 1);
  auto command = elevationCommand("/bin/sh", elevatedEnvironment(),
                                  {"-c", "env > " + seen + "; exit 5", "--tray"});
  // Only the pkexec path at the front is replaced; the rest of the command is used as built.
  command.front() = prompt;
  auto code = runElevation(command);
  // The variables are cleared before the asserts, so a failure does not leave them set for later
  // tests.
  for (const char* name : {"DISPLAY", "LANG", "ProgramData", "LOCALAPPDATA", "XDG_STATE_HOME"})
    ::unsetenv(name);
  ASSERT_TRUE(code) << code.error().text();
  // The command's own exit status, 5, comes back as the result, not as an error.
  EXPECT_EQ(*code, 5);
  const std::string env = readFile(seen);
  EXPECT_NE(env.find("DISPLAY=:7\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LANG=hy_AM.UTF-8\n"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=/root\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("/home/u/planted"), std::string::npos) << env;
}

TEST(Elevate, ADismissedOrRefusedPromptIsCancelled) {
  testing::TempDir tmp;
  const std::string prompt = writePrompt(tmp);
  // Statuses 126 and 127 both become an error whose message ends with the status in parentheses.
  for (const auto& [status, text] :
       {std::pair{"126", "Запуск с правами администратора отменён (126)"},
        std::pair{"127", "Запуск с правами администратора отменён (127)"}}) {
    ::setenv("PROMPT_STATUS", status, 1);
    auto command = elevationCommand("/bin/true", {}, {});
    command.front() = prompt;
    auto code = runElevation(command);
    ::unsetenv("PROMPT_STATUS");
    ASSERT_FALSE(code) << status;
    EXPECT_EQ(code.error().text(), text);
  }
}

}  // namespace
}  // namespace velmor::platform
