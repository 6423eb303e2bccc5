// The client's command line, and the real program's exit status for arguments that are no
// option or an exit event that does not exist.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args.h"

namespace velmor::client {
namespace {

struct ArgsCase {
  std::vector<std::string> args;
  std::optional<options> parsed;
};

TEST(ClientArgs, EveryArgumentMustBeAnOption) {
  const std::string event = "Local\\Velmor.UI.Exit.0123456789abcdef0123456789abcdef";
  const std::vector<ArgsCase> cases = {
      {{}, options{}},
      {{"--tray"}, options{true, false, ""}},
      {{"--supervise", "--tray"}, options{true, true, ""}},
      {{"--ui=" + event}, options{false, false, event}},
      {{"--ui=" + event, "--tray"}, options{true, false, event}},
      {{"--ui=Local\\Velmor.UI.Exit."}, options{false, false, "Local\\Velmor.UI.Exit."}},
      {{"--ui=Local\\Other.Event"}, std::nullopt},
      {{"--ui="}, std::nullopt},
      {{"--tray", "extra"}, std::nullopt},
      {{"-tray"}, std::nullopt},
      {{"--TRAY"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseArgs(c.args);
    ASSERT_EQ(got.has_value(), c.parsed.has_value()) << ::testing::PrintToString(c.args);
    if (!got) continue;
    EXPECT_EQ(got->tray, c.parsed->tray);
    EXPECT_EQ(got->supervise, c.parsed->supervise);
    EXPECT_EQ(got->eventName, c.parsed->eventName);
  }
}

// Runs the built program with args, no display and a scratch folder for its logs; its exit
// status.
int runClient(const std::vector<std::string>& args) {
  char scratch[] = "/tmp/velmor-client-args-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return -1;
  const std::string local = std::string("LOCALAPPDATA=") + scratch;
  const std::string runtime = std::string("XDG_RUNTIME_DIR=") + scratch;
  const std::string program = std::string(VELMOR_BINARY_DIR) + "/cmd/client/client";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* env[] = {const_cast<char*>(local.c_str()), const_cast<char*>(runtime.c_str()), nullptr};
    ::execve(program.c_str(), argv.data(), env);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(scratch);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClientProgramExit, ArgumentsThatAreNoOptionEndWithTwoBeforeAnythingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--ui=Local\\Other.x"}, {"--tray", "x"}, {"--ui="}}) {
    EXPECT_EQ(runClient(args), 2) << ::testing::PrintToString(args);
  }
}

TEST(ClientProgramExit, AWindowProcessWithoutItsEventEndsWithOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program elevates itself first otherwise";
  EXPECT_EQ(runClient({"--ui=Local\\Velmor.UI.Exit.0123456789abcdef0123456789abcdef"}), 1);
  EXPECT_EQ(runClient({"--ui=Local\\Velmor.UI.Exit.made-up name"}), 1);
}

}  // namespace
}  // namespace velmor::client
