// The client's command line: every argument must be one of its options.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmor::client {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Options {
  bool tray = false;       // "--tray": come up hidden in the tray
  bool supervise = false;  // "--supervise": run as the supervisor
  std::string eventName;   // "--ui=<name>": run as the window process; its exit event
};

// The options, or nothing when an argument is not one of them ("--ui=" must name an event that
// begins with "Local\Velmor.UI.Exit.").
std::optional<Options> parseArgs(const std::vector<std::string>& args);

}  // namespace velmor::client
