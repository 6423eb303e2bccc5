// The crash log: ui-crash.log beside the UI log, one older generation above 1 MiB. The process's
// standard error goes there, and a fatal signal writes its name and a backtrace there before the
// process ends as the signal says.
#pragma once

#include <cstdint>

namespace velmor::client {

inline constexpr std::uintmax_t kCrashLogLimitBytes = 1u << 20;

// Directs this process's crash reports to the crash log. Gives up silently when the log cannot
// be opened: a process must not fail for want of its crash log.
void captureCrashes();

}  // namespace velmor::client
