// Command-line words: positional arguments and "--flag", "--flag value", "--flag=value" options,
// with "--" ending the options. Every command says which flags it knows; anything else is a usage
// error.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmor::velmorctl {

struct FlagSpec {
  std::string_view name;  // without the dashes
  bool takesValue = false;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;  // flags given, "" for switches
  bool help = false;                                       // --help or -h

  bool has(std::string_view flag) const { return values.contains(flag); }
  // The value of a flag, or nullptr when it was not given.
  const std::string* value(std::string_view flag) const;
};

// Parses args against the known flags; errors are usage errors with a one-line reason.
core::Result<ParsedArgs> ParseArgs(std::span<const std::string> args,
                                   std::span<const FlagSpec> flags);

}  // namespace velmor::velmorctl
