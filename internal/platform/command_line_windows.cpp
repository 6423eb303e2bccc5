#include "platform/command_line_windows.h"

#include "core/win32.h"

namespace velmor::platform {

std::wstring quoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where each pair stands for one.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: the backslashes before it are doubled too.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::vector<std::string>& arguments) {
  std::wstring out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out.push_back(L' ');
    out += quoteArgument(core::Widen(argument));
  }
  return out;
}

}  // namespace velmor::platform
