/*
 * Drives the Windows Run through the test helper, whose mode picks its exit code, output and
 * checks. Each test compares the error text Run builds: helper path, exit status, then trimmed
 * output with standard error after standard output. Further tests check that arguments arrive
 * unchanged, that only the standard handles are inherited, and how a missing program and a tool
 * found by System are reported.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/win32.h"
#include "platform/system.h"
#include "support/test_helper_windows.h"

namespace velmor::platform {
namespace {

using testing::HelperPath;

struct RunCase {
  const char* name;
  std::vector<std::string> args;  // for the helper
  bool ok;
  std::string text;   // the error text after "<helper>: "
  std::string cause;  // the runner error kept as the cause
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, ReportsToolFailure) {
  const auto& c = GetParam();
  auto err = platform::Run(HelperPath(), c.args);
  if (c.ok) {
    EXPECT_FALSE(err) << err.text();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), HelperPath() + ": " + c.text);
  EXPECT_EQ(err.cause().text(), c.cause);
}

// In print mode the helper's arguments are the exit code, the standard output and the standard
// error. trimmed_output shows the blanks and the CRLF dropped. crashed ends the helper with
// 0xC0000005, which comes back as the unsigned decimal 3221225477. stdin_is_empty expects 0 bytes
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunTest,
    ::testing::Values(
        RunCase{"trimmed_output",
                {"print", "1", "   text   \r\n", ""},
                false,
                "exit status 1: text",
                "exit status 1"},
        RunCase{"success_with_stderr", {"print", "0", "fine\n", "warning\n"}, true, "", ""},
        RunCase{"stdout_then_stderr",
                {"print", "3", "out\n", "err\n"},
                false,
                "exit status 3: out\nerr",
                "exit status 3"},
        RunCase{"no_output", {"print", "2", "", ""}, false, "exit status 2: ", "exit status 2"},
        RunCase{"crashed",
                {"terminate", "0xC0000005"},
                false,
                "exit status 3221225477: ",
                "exit status 3221225477"},
        RunCase{"stdin_is_empty", {"stdin"}, false, "exit status 4: 0", "exit status 4"},
        RunCase{"window_hidden",
                {"window"},
                false,
                "exit status 6: hidden no console",
                "exit status 6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunTest, PassesArgumentsUnchanged) {
  // Covers CommandLineToArgvW's quoting cases: spaces, an empty argument, a quote, backslashes
  // before a quote or at the end, a tab and non-ASCII text. Each must come back exactly as given.
  auto err = platform::Run(HelperPath(), {"args", "a b", "", "c;d", "q\"uote", "back\\slash\\",
                                          "tab\there", "\\\"", "end\\\\", "ünïcödé"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), HelperPath() +
                            ": exit status 5: a b||c;d|q\"uote|back\\slash\\|tab\there|\\\"|"
                            "end\\\\|ünïcödé|");
}

// Any handle this process lets programs inherit stays out of a tool that Run starts.
TEST(RunTest, OnlyTheStandardHandlesAreInherited) {
  // Enough handles of our own that the value below lies above all of the helper's.
  std::vector<HANDLE> filler;
  for (int i = 0; i < 300; ++i) filler.push_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Created inheritable, so only Run's own choice of handles can keep it out of the helper.
  HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // FdFromHandle gives the number the helper turns back into a handle with HandleFromFd before
  // asking whether it is open.
  auto err = platform::Run(HelperPath(), {"handle", std::to_string(core::FdFromHandle(event))});
  ::CloseHandle(event);
  for (HANDLE h : filler) ::CloseHandle(h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), HelperPath() + ": exit status 7: not open");
}

TEST(RunTest, MissingProgramFailsToStart) {
  const std::string path = "C:/nonexistent/velmor-tool.exe";
  auto err = platform::Run(path, {});
  ASSERT_TRUE(err);
  // Only the prefix, the closing ": " and the ENOENT code are fixed; the system's wording between
  // them is left unchecked.
  EXPECT_EQ(err.text().rfind(path + ": start: ", 0), 0u) << err.text();
  EXPECT_TRUE(err.text().ends_with(": ")) << err.text();
  EXPECT_TRUE(err.has_code(ENOENT)) << err.text();
}

TEST(RunTest, ASystemToolFoundBySystemRuns) {
  EXPECT_FALSE(platform::Run(System("cmd.exe"), {"/c", "exit 0"}));
  // The blanks around text and the line end echo adds are trimmed from the message.
  auto err = platform::Run(System("cmd.exe"), {"/c", "echo   text   & exit 1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), System("cmd.exe") + ": exit status 1: text");
  EXPECT_EQ(err.cause().text(), "exit status 1");
}

}  // namespace
}  // namespace velmor::platform
