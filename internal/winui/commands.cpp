#include "winui/commands.h"

namespace velmor::winui {

const std::vector<std::vector<menuItem>>& popupMenus() {
  static const std::vector<std::vector<menuItem>> menus = {
      {{kPower, "Включить / выключить"},
       {kSettings, "Настройки…"},
       {kCloseManagement, "Закрыть управление (VPN продолжит работу)"}},
      {{kCreate, "Создать сеть…"}, {kJoin, "Присоединиться к сети…"}},
      {{kCheckUpdates, "Проверить обновления…"}, {kAbout, "О программе"}},
  };
  return menus;
}

const std::vector<menuItem>& trayMenuItems() {
  static const std::vector<menuItem> items = {{kOpen, "Открыть Velmor VPN"},
                                              {kPower, "Включить / выключить"},
                                              {kCloseManagement, "Закрыть управление"}};
  return items;
}

}  // namespace velmor::winui
