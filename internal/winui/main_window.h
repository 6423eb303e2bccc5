// The main window: a dark, frameless, resizable window with a drawn title band, three menu
// buttons, the header card (power button, name, virtual IP, status line), the tree of networks
// or, while there are none, a hint with the create and join buttons, and a footer. It owns no
// truth: every 250 ms it reads the state from its controller and redraws what changed. Closing
// it hides it in the tray; the VPN runs on in the service.
//
// Window thread only; the controller is also used by the tasks of the commands.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_group.h"
#include "settings/preferences.h"
#include "desktop/state.h"
#include "winui/buttons.h"
#include "winui/controller.h"
#include "winui/current_language.h"
#include "winui/network_tree.h"
#include "winui/settings_values.h"
#include "winui/shared_preferences.h"
#include "winui/tray.h"
#include "winui/update_check.h"

namespace velmor::winui {

inline constexpr std::chrono::milliseconds kRefreshInterval{250};
inline constexpr std::chrono::seconds kTrayCheckInterval{30};

// What the window works with; the program passes the real ones, tests their own.
struct WindowParts {
  VpnController* vpn = nullptr;
  CurrentLanguage* language = nullptr;
  std::function<bool()> updating;               // an update installation runs
  std::function<void(std::string_view)> event;  // the UI log
  std::function<void()> onExpectedExit;         // tells the supervisor not to restart
  std::string preferencesPath;                  // watched for other writers
  // The update check and the installer's run; empty for the updater's own.
  decltype(UpdateParts::check) checkUpdate;
  decltype(UpdateParts::install) installUpdate;
};

class MainWindow : public QWidget {
 public:
  MainWindow(WindowParts parts, settings::Preferences profile);
  ~MainWindow() override;

  // Start-up: the tray icon, the window shown unless asked to start in the tray where a tray
  // exists, and the two timers.
  void startUp(bool inTray);

  void refresh();
  void applyLanguage();
  void command(int id);
  void showWindow();
  // The first-time server setup: asks for the server until one is stored or the user cancels;
  // a stored server is then connected to.
  void configureServer();
  // Whether a new-IP request is pending; completes one whose answer arrived.
  bool finishNewIP();
  void expectExit(std::string_view reason);
  // Ends the window for good: the tray icon goes and the event loop ends.
  void destroyWindow();

  bool closing() const { return closing_; }
  Tray& tray() { return tray_; }
  NetworkTree& tree() { return *tree_; }
  const settings::Preferences& profile() const { return profile_; }
  QMenu& popup(int i) { return *popups_[static_cast<std::size_t>(i)]; }
  const UpdateCheck& updateCheck() const { return updateCheck_; }
  // The context menu the tree offers for its selected row now (its items' data are the ids).
  std::unique_ptr<QMenu> contextMenu();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void closeEvent(QCloseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  void build();
  void buildMenus();
  void setTexts();
  void layoutControls();
  // The stored preferences become the profile; false, with the profile kept, when they cannot
  // be read.
  bool rereadProfile();
  void refreshSharedPreferences();
  void storeLastIP(const std::string& ip);
  void refreshTree(const desktop::State& state);
  void showNotice(const std::shared_ptr<const desktop::State>& answered);
  void openPopup(int i);
  void togglePower();
  void connectVPN();
  void about();
  void askAndSend(int id, const Node& selected);
  void confirmAndSend(int id, const Node& selected);
  void send(protocol::Action action);
  void copyAddress(const Node& selected);
  void copyName(const Node& selected);
  void openPing(const Node& selected);
  void showContextMenu(const QPoint& at);
  void checkUpdates();
  void openSettings();
  void storeSettings(const SettingsValues& start, const SettingsValues& edited);
  void changeIP();
  std::string tr(std::string_view text) const { return parts_.language->tr(text); }
  Translate translator() const;
  QLabel* label(const char* name, bool bold);

  WindowParts parts_;
  settings::Preferences profile_;
  SharedPreferences sharedPreferences_;
  Tray tray_;

  std::array<MenuButton*, 3> nav_{};
  std::array<std::unique_ptr<QMenu>, 3> popups_;
  TitleButton* minimize_ = nullptr;
  TitleButton* closeButton_ = nullptr;
  PowerButton* power_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* ip_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* hint_ = nullptr;
  ActionButton* create_ = nullptr;
  ActionButton* join_ = nullptr;
  NetworkTree* tree_ = nullptr;
  QLabel* footer_ = nullptr;
  QTimer refreshTimer_;
  QTimer trayTimer_;

  // What the tree shows; the tree is rebuilt when the networks (or who "you" are) change.
  std::shared_ptr<const desktop::State> lastState_;
  std::vector<protocol::NetworkInfo> lastNetworks_;
  std::string lastSelfID_;
  bool treeStale_ = true;
  // The last notice handled; none until a state from the service sets where new ones begin.
  std::optional<std::uint64_t> notice_;
  bool closing_ = false;
  bool connected_ = false;
  std::optional<std::future<core::Error>> newIPResult_;
  // The actions on their way to the service; the window waits for them as it goes, so that
  // none outlives the controller and the language its owner keeps only as long as the window.
  core::TaskGroup actionTasks_;
  // Last, so that it goes first: its task posts to this window until it has ended.
  UpdateCheck updateCheck_;
};

}  // namespace velmor::winui
