// A desktop for the real client program: an X server (Xvfb) with an optional tray host
// (trayer), and the client started as a user starts it, in the namespace of a real agent of the
// fixture so that it reaches that agent's control interface. Everything it started goes with it.
#pragma once

#include <QImage>
#include <QPoint>
#include <chrono>
#include <string>
#include <vector>

#include "agent_node.h"
#include "core/result.h"
#include "process.h"

namespace velmor::integration {

// Why the desktop tests cannot run here (no X server, no xdotool), or empty; the fixture's own
// prerequisites come first.
std::string missingDesktopPrerequisite();

class Desktop {
 public:
  // scratch: a folder of the test's own for the X server's and the client's files.
  explicit Desktop(std::string scratch);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // screen: Xvfb's WIDTHxHEIGHTxDEPTH.
  core::Error startX(const std::string& screen = "900x700x24");
  core::Error startTrayHost();
  void stopTrayHost();
  const std::string& display() const { return display_; }

  // Starts the client in the agent's namespace, with the agent's data root as ProgramData, and
  // returns how the program the user started ended (the launcher ends at once).
  ProgramResult runClient(const AgentNode& node, const std::vector<std::string>& args = {}) const;

  std::string uiLog() const;
  std::string crashLog() const;
  // Waits until the UI log has at least count lines containing text.
  core::Error waitLog(const std::string& text, std::size_t count = 1,
                      std::chrono::seconds guard = 60s) const;
  std::size_t countLog(const std::string& text) const;
  // The pid of the window process the supervisor started last, from the UI log.
  pid_t lastWindowPid() const;
  // Kills every client process the UI log names that still runs.
  void killClients() const;

  // The main window's X id, once it exists.
  core::Result<std::string> waitWindow() const;
  // The X id of a shown window whose name matches the pattern (xdotool's), once there is one.
  core::Result<std::string> waitShown(const std::string& namePattern) const;
  // Waits until no shown window's name matches the pattern.
  core::Error waitNoneShown(const std::string& namePattern) const;
  bool viewable(const std::string& window) const;
  // How many windows named "Velmor VPN" are shown now.
  std::size_t visibleWindows() const;
  core::Error waitViewable(const std::string& window, bool viewable) const;
  // Where the window's top-left corner is on the screen.
  core::Result<QPoint> position(const std::string& window) const;
  // What the window shows now.
  core::Result<QImage> grab(const std::string& window) const;
  // Waits until the pixel at (x, y) of the window has the colour.
  core::Error waitPixel(const std::string& window, int x, int y, QColor colour,
                        std::chrono::seconds guard = kOnlineGuard) const;
  // A click at (x, y) in the window, or on the screen when window is empty; button 1 is the
  // left one, 3 the right one.
  core::Error click(const std::string& window, int x, int y, int button = 1) const;
  // The keyboard, as a user types: gives the window the keyboard focus, then key names
  // ("Return", "Down", "Tab") or text.
  core::Error focus(const std::string& window) const;
  core::Error keys(const std::vector<std::string>& names) const;
  core::Error type(const std::string& text) const;
  // The whole screen as a PNG file.
  core::Error screenshot(const std::string& file) const;
  // The tray icon's X window inside the tray host, once it is docked.
  core::Result<std::string> waitTrayIcon() const;

  ProgramResult x(const std::vector<std::string>& argv) const;

 private:
  std::string scratch_, display_;
  Child xserver_, trayHost_;
};

}  // namespace velmor::integration
