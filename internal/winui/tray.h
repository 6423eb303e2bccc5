// The notification-area icon: the application icon with the tip "Velmor VPN", a click brings the
// window back, and its menu offers open, power and close. A tray that is missing (no tray host
// yet, or one that went away) is looked for again every 30 s; only the changes from present to
// missing and back are logged.
//
// Window thread only.
#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <string_view>

#include "winui/view_text.h"

namespace velmor::winui {

class Tray {
 public:
  using Command = std::function<void(int)>;
  using EventFunc = std::function<void(std::string_view)>;

  Tray(const QIcon& icon, Command command, EventFunc event);

  // Shows the icon where a tray host is present; writes "tray icon added/restored" when it was
  // missing and now is shown, "tray unavailable; retry scheduled" when it was present and is
  // gone. Nothing while the window closes. Returns whether the icon is present.
  bool ensureTray();
  void removeTray();
  bool present() const { return present_; }
  void setClosing() { closing_ = true; }

  // The tray menu's texts in the current language.
  void buildMenu(const Translate& tr);
  QMenu& menu() { return menu_; }

 private:
  QSystemTrayIcon icon_;
  QMenu menu_;
  Command command_;
  EventFunc event_;
  bool present_ = false;
  bool closing_ = false;
};

}  // namespace velmor::winui
