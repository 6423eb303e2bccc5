/*
 * Runs the supervision loop. monitorUI starts a window process through the start function, and
 * waitUI checks for an update and waits on the process in slices of one interval. When the process
 * ends, the outcome is logged and decides whether to stop or restart. Restarts are counted within
 * a time window read from the injected clock, so tests can move time forward without waiting.
 */
#include "uiguard/monitor.h"

#include <cstdio>
#include <thread>

namespace velmor::uiguard {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// expected is whether the exit event was signalled. update means the wait stopped because an
// update began, and in that case code stays 0.
struct WaitOutcome {
  bool expected = false;
  bool update = false;
  unsigned code = 0;
};

// Waits for the window process to end, asking for an update before every slice of the wait.
core::Result<WaitOutcome> waitUI(UiProcess& ui, const UpdatingFunc& updating,
                                 std::chrono::milliseconds interval) {
  for (;;) {
    if (updating()) return WaitOutcome{false, true, 0};
    // Wait yields an error, false when the slice runs out, or true once the process has ended.
    auto ended = ui.process.Wait(interval);
    if (!ended) return ended.error();
    if (*ended) {
      // The exit event is read only after the process has ended, so a window that signalled before
      // exiting counts as expected. The exit code is read before close.
      return WaitOutcome{ui.stopped.Signalled(), false,
                         static_cast<unsigned>(ui.process.ExitCode())};
    }
  }
}

}  // namespace

const core::Error& ErrRepeatedlyTerminated() {
  static const core::Error e = core::Error::New(
      "interface repeatedly terminated; recovery stopped after three failures in one minute");
  return e;
}

void UiProcess::close() {
  process.Close();
  stopped.Close();
}

Clock systemClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::string endedLine(platform::ProcessId pid, unsigned code, bool expected, bool update) {
  char line[160];
  std::snprintf(line, sizeof line, "interface ended pid=%d code=0x%08x expected=%s update=%s",
                static_cast<int>(pid), code, boolText(expected), boolText(update));
  return line;
}

core::Error monitorUI(const StartFunc& start, const UpdatingFunc& updating, const EventFunc& event,
                      bool tray, std::chrono::milliseconds interval, const Clock& clock) {
  auto windowStart = clock.now();
  int failures = 0;
  // Only the first start uses the caller's tray flag; the loop step sets it to true for every
  // restart.
  for (bool firstTray = tray;; firstTray = true) {
    if (updating()) return {};
    auto ui = start(firstTray);
    if (!ui) return ui.error();
    auto outcome = waitUI(*ui, updating, interval);
    if (!outcome) {
      // The process and its event are closed on every path before returning or restarting, so
      // handles do not pile up across restarts.
      ui->close();
      return outcome.error();
    }
    ui->close();
    event(endedLine(ui->pid, outcome->code, outcome->expected, outcome->update));
    // The update check runs once more after the end, so an update that began during the last wait
    // slice does not cause a restart.
    if (outcome->expected || outcome->update || updating()) return {};
    const auto now = clock.now();
    // The count resets only when an end comes more than 60 seconds after the window began. Ends at
    // 5 s, 20 s and 40 s make failures 1, 2 and 3; the third exceeds kRestartsPerWindow (2) and
    // stops supervision.
    if (now - windowStart > kFailureWindow) {
      windowStart = now;
      failures = 0;
    }
    if (++failures > kRestartsPerWindow) return ErrRepeatedlyTerminated();
    // There is one interval's pause before the next start.
    clock.sleep(interval);
  }
}

}  // namespace velmor::uiguard
