/*
 * Decides whether to show an existing interface or supervise a new one, using a session-wide named
 * mutex to pick the one supervising process. systemParts wires the real executable path, logger,
 * starter and update check into the parts that Run uses, so tests can supply their own.
 */
#include "uiguard/supervisor.h"

#include "platform/process.h"
#include "platform/session_objects.h"
#include "uiguard/start_ui.h"
#include "uilog/event.h"
#include "uilog/updating.h"

namespace velmor::uiguard {

SupervisorParts systemParts(ShowExistingFunc showExisting) {
  SupervisorParts parts;
  parts.showExisting = std::move(showExisting);
  parts.executable = [] { return platform::ExecutablePath(); };
  parts.event = [](std::string_view text) { uilog::Event(text); };
  // The starter captures its own copy of the event function, so the StartFunc it returns does not
  // depend on parts staying alive.
  parts.starter = [event = parts.event](const std::string& path) -> StartFunc {
    return [path, event](bool tray) { return startUI(path, tray, event); };
  };
  parts.updating = [] { return uilog::Updating(); };
  return parts;
}

int Run(bool tray, const SupervisorParts& parts) {
  auto mutex = platform::NamedMutex::Create(kSupervisorMutex);
  // Failing to create the mutex because it exists means another supervisor owns this session. This
  // process only tries, a few times with pauses, to bring that window forward, and it exits with 0
  // either way.
  if (!mutex && mutex.error().is(platform::ErrAlreadyExists())) {
    // Another supervisor runs in this session; its window may still be starting.
    for (int i = 0; i < kShowExistingTries; ++i) {
      if (parts.showExisting()) return 0;
      parts.clock.sleep(kShowExistingPause);
    }
    return 0;
  }
  if (!mutex) {
    parts.event("supervisor start failed: " + mutex.error().text());
    return 1;
  }
  // Even the owner shows an existing window instead of starting a second one.
  if (parts.showExisting()) return 0;
  auto path = parts.executable();
  if (!path) return 1;
  parts.event("interface supervisor started");
  core::Error err = monitorUI(parts.starter(*path), parts.updating, parts.event, tray,
                              parts.interval, parts.clock);
  if (err) parts.event(err.text());
  parts.event("interface supervisor stopped");
  // The exit code is 1 for a supervision error and 0 for a normal stop or an update.
  return err ? 1 : 0;
}

}  // namespace velmor::uiguard
