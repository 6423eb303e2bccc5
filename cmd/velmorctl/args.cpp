/*
 * Splits words into positional arguments and flags checked against a FlagSpec list. Before "--", a
 * word is positional when it is "-" or has no leading dash, and "--help" or "-h" set help wherever
 * they appear. Any other single-dash word is an error. A flag's value comes after "=" or from the
 * next word, and switches are stored with an empty value. The first problem ends the parse with an
 * error: an unknown or repeated flag, a missing value, or a value given to a switch.
 */
#include "velmorctl/args.h"

#include <algorithm>

namespace velmor::velmorctl {

const std::string* ParsedArgs::value(std::string_view flag) const {
  auto it = values.find(flag);
  return it == values.end() ? nullptr : &it->second;
}

core::Result<ParsedArgs> ParseArgs(std::span<const std::string> args,
                                   std::span<const FlagSpec> flags) {
  ParsedArgs out;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (optionsEnded || word == "-" || !word.starts_with("-")) {
      out.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      out.help = true;
      continue;
    }
    if (!word.starts_with("--")) return core::Error::New("unknown flag " + word);
    std::string_view body = std::string_view(word).substr(2);
    auto eq = body.find('=');
    std::string name(body.substr(0, eq));
    auto spec =
        std::find_if(flags.begin(), flags.end(), [&](const FlagSpec& f) { return f.name == name; });
    if (spec == flags.end()) return core::Error::New("unknown flag --" + name);
    if (out.has(name)) return core::Error::New("flag --" + name + " given more than once");
    if (!spec->takesValue) {
      if (eq != std::string_view::npos)
        return core::Error::New("flag --" + name + " takes no value");
      out.values.emplace(name, "");
      continue;
    }
    if (eq != std::string_view::npos) {
      out.values.emplace(name, std::string(body.substr(eq + 1)));
      continue;
    }
    if (i + 1 >= args.size()) return core::Error::New("flag --" + name + " needs a value");
    out.values.emplace(name, args[++i]);
  }
  return out;
}

}  // namespace velmor::velmorctl
