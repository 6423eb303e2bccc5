/*
 * Chooses one of three roles and runs it. Without administrator rights, the unchanged arguments go
 * to platform::Elevate, and its result becomes the exit status. Otherwise crash capture starts,
 * and then one of three things happens: an event name runs the window process, --supervise runs
 * uiguard::Run, or a plain start launches the supervisor and returns. The window process holds a
 * session-local mutex so that only one window runs. It signals its event on each expected end.
 */
#include "client_main.h"

#include <cstdio>

#include "args.h"
#include "crash_log.h"
#include "settings/preferences.h"
#include "localize/language.h"
#include "localize/text.h"
#include "platform/process.h"
#include "platform/session_objects.h"
#include "uiguard/supervisor.h"
#include "uilog/event.h"
#include "winui/commands.h"
#include "winui/message_box.h"
#include "winui/run.h"
#include "winui/show_existing.h"

namespace velmor::client {
namespace {

constexpr std::string_view kWindowMutex = "Local\\OrvantisClient";
constexpr std::string_view kOtherSessionText = "Программа уже запущена в другом сеансе Windows.";
const std::string kTitle(winui::kMessageTitle);

const char* boolText(bool b) { return b ? "true" : "false"; }

// The launcher: starts the supervisor and ends without waiting for it.
int launch(bool tray) {
  auto path = platform::ExecutablePath();
  if (!path) return kExitFailure;
  std::vector<std::string> args{"--supervise"};
  if (tray) args.push_back("--tray");
  auto started = platform::StartInterface(*path, args);
  if (!started) {
    winui::Message(kTitle, started.error().text());
    return kExitFailure;
  }
  // 96 bytes hold the fixed text, a pid and "false"; snprintf truncates rather than overflowing if
  // that ever falls short.
  char line[96];
  std::snprintf(line, sizeof line, "supervisor launched pid=%d independent=%s",
                static_cast<int>(started->process.pid()), boolText(started->independent));
  // The launcher keeps no hold on the supervisor: the handle is closed before logging and
  // returning.
  started->process.Close();
  uilog::Event(line);
  return kExitSuccess;
}

int elevate(const std::vector<std::string>& args) {
  auto code = platform::Elevate(args);
  if (!code) {
    winui::Message(kTitle, code.error().text());
    return kExitFailure;
  }
  return *code;
}

}  // namespace

int runInterface(const std::string& eventName, bool tray) {
  auto event = platform::NamedEvent::Open(eventName);
  if (!event) return kExitFailure;
  event->RemoveName();
  // The result of Signal is discarded; only the ends that call this lambda count as expected.
  auto expectedExit = [&event] { (void)event->Signal(); };
  auto mutex = platform::NamedMutex::Create(kWindowMutex);
  // Another process in this session already holds the window mutex. ShowExisting tries to bring
  // that window forward, and only when it fails is the message shown, in the preferred language.
  // Either way this end counts as expected.
  if (!mutex && mutex.error().is(platform::ErrAlreadyExists())) {
    if (!winui::ShowExisting()) {
      const std::string language =
          localize::Language(settings::ReadPreferences().preferences.Language);
      winui::Message(kTitle, localize::Text(language, kOtherSessionText));
    }
    expectedExit();
    return kExitSuccess;
  }
  // Any other mutex failure is logged and returns without signalling, so this end is not marked as
  // expected.
  if (!mutex) {
    uilog::Event("interface mutex failed: " + mutex.error().text());
    return kExitFailure;
  }
  // The mutex stays held for the whole run, because it lives until this function returns.
  if (core::Error err = winui::runOptions(tray, expectedExit)) {
    uilog::Event("interface failed: " + err.text());
    return kExitFailure;
  }
  expectedExit();
  return kExitSuccess;
}

int clientMain(const std::vector<std::string>& args) {
  auto opts = parseArgs(args);
  if (!opts) return kExitUsage;
  // A usage error is reported before any elevation is asked for, and every later role runs with
  // administrator rights.
  if (!platform::Admin()) return elevate(args);
  captureCrashes();
  // The event name is checked first, so --ui= wins when --supervise is also given.
  if (!opts->eventName.empty()) return runInterface(opts->eventName, opts->tray);
  if (opts->supervise)
    return uiguard::Run(opts->tray, uiguard::systemParts([] { return winui::ShowExisting(); }));
  return launch(opts->tray);
}

}  // namespace velmor::client
