// A Windows command line from an argument list. A program receives one string and splits it
// itself; this writes each argument so that the documented rules of CommandLineToArgvW (which
// the C runtime's startup code follows too) give it back unchanged. cmd.exe reads its command
// line by rules of its own. Included only by *_windows.cpp files and their tests.
#pragma once

#include <string>
#include <vector>

namespace velmor::platform {

// One argument as it stands on a command line: unchanged when it holds no blank, tab, line
// break or quote and is not empty, else in quotes with its quotes and the backslashes before
// them escaped.
std::wstring quoteArgument(const std::wstring& argument);

// The arguments, each quoted, separated by one blank (UTF-8 in, UTF-16 out).
std::wstring commandLine(const std::vector<std::string>& arguments);

}  // namespace velmor::platform
