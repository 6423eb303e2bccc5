/*
 * Turns the client's arguments into Options. Only --tray, --supervise and a --ui= word whose event
 * name begins with uiguard::kExitEventPrefix are accepted, and any other word rejects the whole
 * line. No arguments give the default Options.
 */
#include "args.h"

#include <string_view>

#include "uiguard/start_ui.h"

namespace velmor::client {

std::optional<Options> parseArgs(const std::vector<std::string>& args) {
  constexpr std::string_view kUi = "--ui=";
  Options out;
  for (const std::string& arg : args) {
    if (arg == "--tray") {
      out.tray = true;
    } else if (arg == "--supervise") {
      out.supervise = true;
    } else if (arg.starts_with(kUi) &&
               std::string_view(arg).substr(kUi.size()).starts_with(uiguard::kExitEventPrefix)) {
      out.eventName = arg.substr(kUi.size());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace velmor::client
