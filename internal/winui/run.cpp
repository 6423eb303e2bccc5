#include "winui/run.h"

#include <QApplication>
#include <clocale>
#include <cstdlib>

#include "agent/remote.h"
#include "core/context.h"
#include "core/task_group.h"
#include "settings/preferences.h"
#include "localize/language.h"
#include "uilog/event.h"
#include "uilog/updating.h"
#include "winui/display.h"
#include "winui/main_window.h"
#include "winui/session_end.h"
#include "winui/show_existing.h"

namespace velmor::winui {
namespace {

// Ends the poll task when the window is gone, on every way out.
struct PollTask {
  agent::Remote& remote;
  core::Context ctx = core::Context::Background().WithCancel();
  core::TaskGroup tasks;

  explicit PollTask(agent::Remote& r) : remote(r) {
    tasks.Go([this] { remote.Poll(ctx); });
  }
  ~PollTask() {
    ctx.Cancel();
    tasks.Wait();
  }
};

}  // namespace

core::Error runOptions(bool inTray, std::function<void()> onExpectedExit) {
  if (!displayReachable()) return core::Error::New("create window failed");
  SessionEnd sessionEnd;  // before any thread starts
  int argc = 1;
  char name[] = "client";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Numbers are written as the texts expect them, with a point, whatever the locale.
  std::setlocale(LC_NUMERIC, "C");
  app.setQuitOnLastWindowClosed(false);

  settings::Preferences profile = settings::ReadPreferences().preferences;
  CurrentLanguage language;
  language.Set(localize::Language(profile.Language));
  agent::Remote remote;
  RemoteController vpn(remote);
  PollTask poll(remote);

  WindowParts parts;
  parts.vpn = &vpn;
  parts.language = &language;
  parts.updating = [] { return uilog::Updating(); };
  parts.event = [](std::string_view text) { uilog::Event(text); };
  parts.onExpectedExit = std::move(onExpectedExit);
  parts.preferencesPath = settings::prefPath();
  MainWindow window(parts, profile);
  ShowServer showServer([&window] { window.showWindow(); });
  if (core::Error err = showServer.Listen())
    uilog::Event("interface show listener failed: " + err.text());
  sessionEnd.Watch([&window] {
    window.expectExit("Windows session ending");
    window.destroyWindow();
  });
  window.startUp(inTray);
  uilog::Event("interface started");
  // The event loop cannot be ended before it runs: a window that closed while being built
  // (an update installing) does not enter it.
  const int code = window.closing() ? 0 : app.exec();
  uilog::Event("interface stopped");
  if (window.closing()) return {};
  if (code != 0) return core::Error::New("message loop failed");
  return core::Error::New("unexpected WM_QUIT while management should remain running");
}

}  // namespace velmor::winui
