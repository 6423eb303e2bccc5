// The update marker: the update installer keeps %ProgramData%/Orvantis/device/updating fresh
// while it runs, and the desktop processes step aside for it.
#pragma once

#include <chrono>
#include <string>

namespace velmor::uilog {

// A marker older than this is left over from an installation that ended.
inline constexpr std::chrono::seconds kUpdateMarkerFresh{300};

// %ProgramData%/Orvantis/device/updating, from the environment at each call.
std::string updateMarkerPath();

// True while an update installation runs: the marker exists and was modified less than 300 s
// ago (a time in the future counts as fresh). Any error gives false.
bool Updating();

// Updating for the marker at path, at the time now.
bool updatingAt(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace velmor::uilog
