/*
 * Runs shell scripts and a missing program through Run on Linux, then checks the error it builds.
 * The text is the program path, then the runner's cause, then the tool's trimmed standard output
 * followed by its standard error. A zero exit gives no error even when standard error was written.
 * The cause keeps only the exit status or signal, without the output.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/system.h"

namespace velmor::platform {
namespace {

struct RunCase {
  const char* name;
  std::string script;  // run by /bin/sh -c
  bool ok;
  std::string text;   // the whole error text, path included
  std::string cause;  // the runner error kept as the cause
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, ReportsToolFailure) {
  const auto& c = GetParam();
  auto err = platform::Run("/bin/sh", {"-c", c.script});
  if (c.ok) {
    // On success err is empty; streaming its text only shows something when Run reports a failure
    // the case did not expect.
    EXPECT_FALSE(err) << err.text();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), c.text);
  EXPECT_EQ(err.cause().text(), c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTest,
    ::testing::Values(
        RunCase{"trimmed_output", "printf '   text   \\n'; exit 1", false,
                "/bin/sh: exit status 1: text", "exit status 1"},
        RunCase{"success_with_stderr", "echo warning >&2; echo fine", true, "", ""},
        RunCase{"stdout_then_stderr", "echo out; echo err >&2; exit 3", false,
                "/bin/sh: exit status 3: out\nerr", "exit status 3"},
        RunCase{"no_output", "exit 2", false, "/bin/sh: exit status 2: ", "exit status 2"},
        RunCase{"signal", "kill -KILL $$", false, "/bin/sh: signal: Killed: ", "signal: Killed"},
        RunCase{"stdin_is_empty", "cat; exit 4", false,
                "/bin/sh: exit status 4: ", "exit status 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunTest, PassesArgumentsUnchanged) {
  // $0 is x, so "$@" starts at "a b". The empty argument shows as "||", and "c;d" reaches printf
  // as one word rather than as two commands.
  auto err = platform::Run("/bin/sh", {"-c", "printf '%s|' \"$@\"; exit 5", "x", "a b", "", "c;d"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "/bin/sh: exit status 5: a b||c;d|");
}

TEST(RunTest, MissingProgramFailsToStart) {
  auto err = platform::Run("/nonexistent/velmor-tool", {});
  ASSERT_TRUE(err);
  // A tool that never started has no output, so the text ends with ": " and nothing after it.
  EXPECT_EQ(err.text(), "/nonexistent/velmor-tool: start: No such file or directory: ");
  EXPECT_TRUE(err.has_code(ENOENT));
}

TEST(RunTest, ToolFoundBySystemRuns) {
  EXPECT_FALSE(platform::Run(System("true"), {}));
  auto err = platform::Run(System("false"), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), System("false") + ": exit status 1: ");
}

}  // namespace
}  // namespace velmor::platform
