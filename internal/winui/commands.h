// The commands of the window: ids, the texts of the items that offer them, and the lists that
// make up the three popup menus and the tray menu.
#pragma once

#include <string_view>
#include <vector>

namespace velmor::winui {

enum Command : int {
  kPower = 200,
  kCreate = 201,
  kJoin = 202,
  kSettings = 203,
  kCloseManagement = 204,
  kOpen = 205,
  kAbout = 206,
  kDeleteNetwork = 210,
  kLeaveNetwork = 211,
  kGrantAdmin = 212,
  kRevokeAdmin = 213,
  kKick = 214,
  kRename = 215,
  kChangePassword = 216,
  kTransfer = 217,
  kCopyIP = 218,
  kPing = 219,
  kSystemMenu = 220,
  kNetworkMenu = 221,
  kHelpMenu = 222,
  kMinimize = 223,
  kCloseToTray = 224,
  kCheckUpdates = 225,
  kCopyName = 226,
};

struct MenuItem {
  int id;
  std::string_view text;  // a Russian key, translated at display
};

// The popups of the System, Network and Help buttons, in this order.
const std::vector<std::vector<MenuItem>>& popupMenus();
const std::vector<MenuItem>& trayMenuItems();

// Texts of the window's own controls.
inline constexpr std::string_view kMenuTitles[] = {"Система", "Сеть", "Справка"};
inline constexpr std::string_view kCreateText = "Создать сеть";
inline constexpr std::string_view kJoinText = "Присоединиться к сети";
inline constexpr std::string_view kPowerText = "Включить / выключить";
inline constexpr std::string_view kMinimizeText = "Свернуть";
inline constexpr std::string_view kCloseText = "Закрыть в трей";
inline constexpr std::string_view kHintText =
    "Для связи с другими компьютерами создайте сеть или присоединитесь к существующей.";
inline constexpr std::string_view kConnectingText = "Подключение…";
inline constexpr std::string_view kConnectingToServerText = "Подключение к серверу…";
inline constexpr std::string_view kWindowTitle = "Velmor VPN";
inline constexpr std::string_view kMessageTitle = "Velmor";
inline constexpr std::string_view kErrorNoticePrefix = "Ошибка:";
inline constexpr std::string_view kWaitForServerText = "Сначала дождитесь подключения к серверу.";

}  // namespace velmor::winui
