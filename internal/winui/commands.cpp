/*
 * Holds the fixed lists of menu items, each an id from Command with a Russian text key that is
 * translated when shown.
 */
#include "winui/commands.h"

namespace velmor::winui {

// The order here is the order of kMenuTitles and of the menu buttons: System, Network, Help. Both
// function-local statics are built once, on first use.
const std::vector<std::vector<MenuItem>>& popupMenus() {
  static const std::vector<std::vector<MenuItem>> menus = {
      {{kPower, "Включить / выключить"},
       {kSettings, "Настройки…"},
       {kCloseManagement, "Закрыть управление (VPN продолжит работу)"}},
      {{kCreate, "Создать сеть…"}, {kJoin, "Присоединиться к сети…"}},
      {{kCheckUpdates, "Проверить обновления…"}, {kAbout, "О программе"}},
  };
  return menus;
}

const std::vector<MenuItem>& trayMenuItems() {
  static const std::vector<MenuItem> items = {{kOpen, "Открыть Velmor VPN"},
                                              {kPower, "Включить / выключить"},
                                              {kCloseManagement, "Закрыть управление"}};
  return items;
}

}  // namespace velmor::winui
