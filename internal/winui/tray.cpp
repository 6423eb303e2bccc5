/*
 * Wraps the system tray icon and its menu. Clicks and menu picks become integer commands passed to
 * command_, and ensureTray shows or re-shows the icon, reporting only transitions through event_.
 */
#include "winui/tray.h"

#include "winui/commands.h"
#include "winui/qt_text.h"

namespace velmor::winui {

Tray::Tray(const QIcon& icon, Command command, EventFunc event)
    : command_(std::move(command)), event_(std::move(event)) {
  icon_.setIcon(icon);
  icon_.setToolTip(qt(kWindowTitle));
  icon_.setContextMenu(&menu_);
  QObject::connect(
      &icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        // A single click or a double click opens the window; context clicks only show the menu.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
          command_(kOpen);
      });
}

bool Tray::ensureTray() {
  // After setClosing the icon is neither shown nor reported again, and the last known presence is
  // returned.
  if (closing_) return present_;
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!icon_.isVisible()) icon_.show();
    // The event is written only on the change from missing to present, not on every call.
    if (!present_) event_("tray icon added/restored");
    present_ = true;
  } else {
    if (present_) event_("tray unavailable; retry scheduled");
    present_ = false;
  }
  return present_;
}

void Tray::removeTray() {
  icon_.hide();
  present_ = false;
}

void Tray::buildMenu(const Translate& tr) {
  // Clearing first keeps a rebuild, such as after a language change, from adding a second set of
  // actions.
  menu_.clear();
  for (const auto& item : trayMenuItems()) {
    QAction* action = menu_.addAction(QString::fromStdString(tr(item.text)));
    const int id = item.id;
    // The id is captured by value, so each action sends its own item's id, not the loop's last
    // one.
    QObject::connect(action, &QAction::triggered, [this, id] { command_(id); });
  }
}

}  // namespace velmor::winui
