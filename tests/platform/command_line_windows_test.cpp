/*
 * Checks that quoteArgument quotes an argument only when it is empty or holds a blank, tab,
 * newline or quote, escaping each quote and the backslashes that end up before a quote. It also
 * checks that commandLine joins the quoted arguments with single blanks, and that
 * CommandLineToArgvW reads the joined line back into the same arguments once they are narrowed to
 * UTF-8.
 */
#include "platform/command_line_windows.h"

#include <gtest/gtest.h>

#include "core/win32.h"

#include <shellapi.h>

#include <string>
#include <vector>

namespace velmor::platform {
namespace {

struct QuoteCase {
  std::wstring argument;
  std::wstring quoted;
};

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  const std::vector<QuoteCase> cases = {
      {L"plain", L"plain"},
      {L"C:\\Windows\\System32\\netsh.exe", L"C:\\Windows\\System32\\netsh.exe"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"line\nbreak", L"\"line\nbreak\""},
      {L"q\"uote", L"\"q\\\"uote\""},
      {L"back\\slash", L"back\\slash"},
      {L"a b\\", L"\"a b\\\\\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"name=\"Velmor\"", L"\"name=\\\"Velmor\\\"\""},
  };
  // The argument's size is streamed on failure, which tells apart cases that print alike, such as
  // the empty one.
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.argument), c.quoted) << c.argument.size();
}

TEST(CommandLine, JoinsQuotedArgumentsWithBlanks) {
  EXPECT_EQ(commandLine({"C:/x/netsh.exe", "interface", "ip set", ""}),
            L"C:/x/netsh.exe interface \"ip set\" \"\"");
}

// The system's own parser gives every argument back.
TEST(CommandLine, TheSystemsParserReadsItBack) {
  const std::vector<std::string> command = {"C:/x/tool.exe", "a b",    "",         "q\"uote",
                                            "end\\",         "end\\ ", "\\\\\"\\", "ünï cödé"};
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(commandLine(command).c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(core::Narrow(parsed[i]));
  ::LocalFree(parsed);
  EXPECT_EQ(back, command);
}

}  // namespace
}  // namespace velmor::platform
