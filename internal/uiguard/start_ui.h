// Starting one window process: a fresh exit event under a random name, and the program started
// with "--ui=" and that name.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "uiguard/monitor.h"

namespace velmor::uiguard {

// The exit event's names begin with this; 32 lower-case hexadecimal digits follow.
inline constexpr std::string_view kExitEventPrefix = "Local\\Velmor.UI.Exit.";

// A new exit event name from 16 random bytes.
core::Result<std::string> newExitEventName();

// Creates the exit event and starts path with "--ui=" + its name (and "--tray" when tray is
// set) in a session of its own; writes "interface launched pid=%d independent=%t tray=%t".
core::Result<UiProcess> startUI(const std::string& path, bool tray, const EventFunc& event);

}  // namespace velmor::uiguard
