// The supervisor: the process without a window that keeps one window process running in the
// user's session.
#pragma once

#include <functional>

#include "uiguard/monitor.h"

namespace velmor::uiguard {

inline constexpr std::string_view kSupervisorMutex = "Local\\VelmorInterfaceSupervisor";
// A second supervisor looks for the running window this often, this long apart.
inline constexpr int kShowExistingTries = 20;
inline constexpr std::chrono::milliseconds kShowExistingPause{100};

// Brings a running main window of this session to the front; false when there is none.
using ShowExistingFunc = std::function<bool()>;

// What the supervisor runs with; the program passes the real ones.
struct SupervisorParts {
  ShowExistingFunc showExisting;
  // The window process's executable; empty when it cannot be determined.
  std::function<core::Result<std::string>()> executable;
  std::function<StartFunc(const std::string& executable)> starter;
  UpdatingFunc updating;
  EventFunc event;
  Clock clock = systemClock();
  std::chrono::milliseconds interval = kMonitorInterval;
};

// The real parts: this program's executable, startUI, the update marker and the UI log.
SupervisorParts systemParts(ShowExistingFunc showExisting);

// Runs the supervisor and returns the program's exit status: 0 when it ended normally or found
// another supervisor or window of the session, 1 after an error (written to the UI log).
int Run(bool tray, const SupervisorParts& parts);

}  // namespace velmor::uiguard
