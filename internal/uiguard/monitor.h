// Supervision of the window process: start it, wait for it, start it again after an unexpected
// end, unless that happened three times within one minute. An update installation ends the
// supervision at once, leaving the window process to close itself.
//
// One task: the supervisor's own, which polls the update marker and the process once per
// interval.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "platform/process.h"
#include "platform/session_objects.h"

namespace velmor::uiguard {

inline constexpr std::chrono::milliseconds kMonitorInterval{1000};
// Unexpected ends are counted within a window of this length...
inline constexpr std::chrono::seconds kFailureWindow{60};
// ...and one more than this many in one window stops the supervision.
inline constexpr int kRestartsPerWindow = 2;

// "interface repeatedly terminated; recovery stopped after three failures in one minute"
const core::Error& ErrRepeatedlyTerminated();

// One started window process: the process, its exit event and its id.
struct UiProcess {
  platform::ChildProcess process;
  platform::NamedEvent stopped;
  platform::ProcessId pid = 0;

  void close();
};

using StartFunc = std::function<core::Result<UiProcess>(bool tray)>;
using UpdatingFunc = std::function<bool()>;
using EventFunc = std::function<void(std::string_view)>;

// Where supervision reads the time and how it pauses; tests let a minute pass at once.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
Clock systemClock();

// Supervises until the window ends as expected, an update installs (no error), a start fails
// or the window ended unexpectedly three times within one minute (the error). The first start
// uses tray; every restart comes back hidden in the tray.
core::Error monitorUI(const StartFunc& start, const UpdatingFunc& updating, const EventFunc& event,
                      bool tray, std::chrono::milliseconds interval,
                      const Clock& clock = systemClock());

// "interface ended pid=%d code=0x%08x expected=%t update=%t"
std::string endedLine(platform::ProcessId pid, unsigned code, bool expected, bool update);

}  // namespace velmor::uiguard
