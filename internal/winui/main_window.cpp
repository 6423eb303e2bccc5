/*
 * Runs the main window: a frameless widget that lays itself out from layoutFor, paints its own
 * surface and moves and sizes itself through hitZone. Every button, popup, tray and context-menu
 * choice ends in command(id). A refresh timer pulls the controller's state into the labels, the
 * power disc, the network tree and error notices, and rereads the preferences when another writer
 * changed them. Slow work (sending an action, a new IP, the update check) runs off the window
 * thread and returns through queued calls or a polled future. Once closing_ is set, closing exits
 * instead of going to the tray.
 */
#include "winui/main_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QWindow>

#include "core/utf8.h"
#include "settings/deployment.h"
#include "dial/server_address.h"
#include "localize/language.h"
#include "updater/version.h"
#include "winui/app_icon.h"
#include "winui/commands.h"
#include "winui/geometry.h"
#include "winui/message_box.h"
#include "winui/network_commands.h"
#include "winui/palette.h"
#include "winui/prompt.h"
#include "winui/qt_text.h"
#include "winui/round_box.h"
#include "winui/settings_dialog.h"

namespace velmor::winui {
namespace {

QRect rectOf(const Box& b) { return {b.x, b.y, b.width, b.height}; }

constexpr std::string_view kNewIPPendingText = "Получение нового IP…";
constexpr std::string_view kNewIPFailedText =
    "Не удалось подготовить новый IP. Проверьте состояние службы Velmor и повторите попытку.";
constexpr std::string_view kNewIPDoneText =
    "Компьютер подготовлен для нового IP. Адрес появится после подключения к серверу. Если VPN "
    "выключен, включите его. В сети нужно вступить заново.";
// Prefilled in the port field of the server prompt, while the host field starts empty.
constexpr std::string_view kDefaultServerPort = "38443";

constexpr std::string_view kAboutProduct = "Velmor VPN ";
constexpr std::string_view kAboutLines[] = {
    "Частная виртуальная сеть с постоянными IP.",
    "Сквозное шифрование. Прямые соединения с резервом через сервер.",
    "Служба поддерживает VPN без открытого окна.",
    "Закрытие окна сворачивает программу в трей.",
};

// Turns a frame zone into the edges handed to startSystemResize. Caption and client give no edge,
// and mousePressEvent never passes them.
Qt::Edges edgesOf(Zone z) {
  switch (z) {
    case Zone::left:
      return Qt::LeftEdge;
    case Zone::right:
      return Qt::RightEdge;
    case Zone::top:
      return Qt::TopEdge;
    case Zone::bottom:
      return Qt::BottomEdge;
    case Zone::topLeft:
      return Qt::TopEdge | Qt::LeftEdge;
    case Zone::topRight:
      return Qt::TopEdge | Qt::RightEdge;
    case Zone::bottomLeft:
      return Qt::BottomEdge | Qt::LeftEdge;
    case Zone::bottomRight:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return {};
  }
}

// Top-left and bottom-right share one diagonal cursor, and top-right and bottom-left share the
// other. Caption and client keep the arrow.
Qt::CursorShape cursorOf(Zone z) {
  switch (z) {
    case Zone::left:
    case Zone::right:
      return Qt::SizeHorCursor;
    case Zone::top:
    case Zone::bottom:
      return Qt::SizeVerCursor;
    case Zone::topLeft:
    case Zone::bottomRight:
      return Qt::SizeFDiagCursor;
    case Zone::topRight:
    case Zone::bottomLeft:
      return Qt::SizeBDiagCursor;
    default:
      return Qt::ArrowCursor;
  }
}

}  // namespace

// The tray reports its menu choices as command ids and its own events as texts, so they take the
// same paths as the window's controls.
MainWindow::MainWindow(WindowParts parts, settings::Preferences profile)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint),
      parts_(std::move(parts)),
      profile_(std::move(profile)),
      sharedPreferences_(parts_.preferencesPath),
      tray_(
          applicationIcon(), [this](int id) { command(id); },
          [this](std::string_view text) { parts_.event(text); }) {
  sharedPreferences_.markPreferencesSaved();
  setObjectName("OrvantisMain");
  setWindowTitle(qt(kWindowTitle));
  setWindowIcon(applicationIcon());
  // The starting size of 360 by 520 is above this minimum. At the minimum height of 380, layoutFor
  // gives the empty-state buttons no extra offset.
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  setGeometry(kInitialX, kInitialY, kInitialWidth, kInitialHeight);
  // With tracking on, mouseMoveEvent arrives without a pressed button, so the sizing cursor
  // changes as soon as the pointer enters the frame.
  setMouseTracking(true);
  setFont(palette::normalFont());
  // The timers are only connected here; startUp starts them.
  build();
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
  connect(&trayTimer_, &QTimer::timeout, this, [this] { tray_.ensureTray(); });
}

MainWindow::~MainWindow() = default;

QLabel* MainWindow::label(const char* name, bool bold) {
  auto* l = new QLabel(this);
  l->setObjectName(name);
  l->setFont(bold ? palette::boldFont() : palette::normalFont());
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The three menu buttons get their fixed places once, here. layoutControls places every other
// control.
void MainWindow::build() {
  buildMenus();
  minimize_ = new TitleButton(this, qt("—"));
  minimize_->setObjectName("minimize");
  closeButton_ = new TitleButton(this, qt("×"));
  closeButton_->setObjectName("close");
  // Button i sends kSystemMenu + i, so buttons 0, 1 and 2 send 220, 221 and 222. command turns
  // these back into popup index i.
  for (int i = 0; i < 3; ++i) {
    nav_[static_cast<std::size_t>(i)] = new MenuButton(this);
    nav_[static_cast<std::size_t>(i)]->setGeometry(rectOf(menuButton(i)));
    connect(nav_[static_cast<std::size_t>(i)], &QAbstractButton::clicked, this,
            [this, i] { command(kSystemMenu + i); });
  }
  power_ = new PowerButton(this);
  power_->setObjectName("power");
  name_ = label("name", true);
  ip_ = label("ip", false);
  status_ = label("status", false);
  hint_ = label("hint", false);
  hint_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  hint_->setWordWrap(true);
  create_ = new ActionButton(this);
  create_->setObjectName("create");
  join_ = new ActionButton(this);
  join_->setObjectName("join");
  tree_ = new NetworkTree(this);
  footer_ = label("footer", false);
  for (auto* l : {name_, ip_, hint_}) l->setStyleSheet("color: #ffffff;");
  const QString muted = "color: " + palette::mutedText().name() + ";";
  status_->setStyleSheet(muted);
  footer_->setStyleSheet(muted);
  name_->setText(QString::fromStdString(profile_.Name));
  ip_->setText(QString::fromStdString(profile_.LastIP));
  connect(minimize_, &QAbstractButton::clicked, this, [this] { command(kMinimize); });
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { command(kCloseToTray); });
  connect(power_, &QAbstractButton::clicked, this, [this] { command(kPower); });
  connect(create_, &QAbstractButton::clicked, this, [this] { command(kCreate); });
  connect(join_, &QAbstractButton::clicked, this, [this] { command(kJoin); });
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tree_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { showContextMenu(at); });
  // Create and join stay disabled until a refresh sees a connected state. The two connecting texts
  // below stand until a refresh replaces them.
  create_->setEnabled(false);
  join_->setEnabled(false);
  setTexts();
  status_->setText(qt(tr(kConnectingText)));
  footer_->setText(qt(tr(kConnectingToServerText)));
  layoutControls();
  // This refresh runs before any timer starts, so the state shows at once unless an update or a
  // pending new IP makes refresh return early.
  refresh();
}

// Called again on each language change. Every popup is replaced by a new menu in the current
// language, and each action carries its command id in its data for openPopup to read back.
void MainWindow::buildMenus() {
  const auto& menus = popupMenus();
  for (std::size_t i = 0; i < menus.size(); ++i) {
    popups_[i] = std::make_unique<QMenu>();
    for (const auto& item : menus[i]) {
      QAction* action = popups_[i]->addAction(qt(tr(item.text)));
      action->setData(item.id);
    }
  }
  // The tray menu is rebuilt with the same translator, so it follows the language too.
  tray_.buildMenu(translator());
}

void MainWindow::setTexts() {
  for (std::size_t i = 0; i < nav_.size(); ++i) nav_[i]->setText(qt(tr(kMenuTitles[i])));
  hint_->setText(qt(tr(kHintText)));
  create_->setText(qt(tr(kCreateText)));
  join_->setText(qt(tr(kJoinText)));
  power_->setText(qt(tr(kPowerText)));
  // The accessible name is copied from the translated text, so it changes with the language.
  power_->setAccessibleName(power_->text());
  minimize_->setText(qt(tr(kMinimizeText)));
  closeButton_->setText(qt(tr(kCloseText)));
}

// Captures parts_.language rather than this, so the function can be handed to dialogs and menus
// and reads the language current when it runs.
Translate MainWindow::translator() const {
  return [language = parts_.language](std::string_view text) { return language->tr(text); };
}

// With no networks in the tree, the hint and the create and join buttons take the tree's place.
// update() is needed because paintEvent draws the empty-state boxes only in that case.
void MainWindow::layoutControls() {
  const WindowGeometry g = layoutFor(width(), height());
  const bool empty = tree_->empty();
  tree_->setVisible(!empty);
  hint_->setVisible(empty);
  create_->setVisible(empty);
  join_->setVisible(empty);
  hint_->setGeometry(rectOf(g.hint));
  create_->setGeometry(rectOf(g.create));
  join_->setGeometry(rectOf(g.join));
  minimize_->setGeometry(rectOf(g.minimize));
  closeButton_->setGeometry(rectOf(g.close));
  power_->setGeometry(rectOf(g.power));
  name_->setGeometry(rectOf(g.name));
  ip_->setGeometry(rectOf(g.ip));
  status_->setGeometry(rectOf(g.status));
  tree_->setGeometry(rectOf(g.tree));
  footer_->setGeometry(rectOf(g.footer));
  update();
}

void MainWindow::startUp(bool inTray) {
  if (closing_) return;  // an update was already installing when the window was built
  // Until this point tr falls back to the stored preference. From here on, the profile's language
  // is set explicitly.
  parts_.language->Set(localize::Language(profile_.Language));
  tray_.ensureTray();
  // Asked for the tray where there is none, the window shows anyway: it could not be reached.
  if (!(inTray && tray_.present())) showWindow();
  // No control holds the focus until the user tabs to one.
  setFocus();
  // Both timers start only after the window is shown or in the tray, so no refresh runs before
  // startUp.
  trayTimer_.start(kTrayCheckInterval);
  refreshTimer_.start(kRefreshInterval);
  // A blank or whitespace-only address counts as none. The server prompt opens only when the
  // window starts visibly.
  if (!inTray && core::TrimSpace(profile_.Address).empty()) configureServer();
}

void MainWindow::configureServer() {
  // The prompt repeats until the user cancels or an address is both valid and stored. A join error
  // or a failed write is shown, and the prompt opens again with its defaults.
  for (;;) {
    const PromptAnswer answer =
        ask(this, "Настройка сервера", {"IP или домен сервера", "Порт сервера"},
            {"", std::string(kDefaultServerPort)}, {false, false}, translator());
    // Cancel, or an answer without exactly two fields, leaves the preferences as they were.
    if (!answer.ok || answer.values.size() != 2) return;
    auto joined = dial::JoinServerAddress(answer.values[0], answer.values[1]);
    if (!joined) {
      Message(std::string(kMessageTitle), tr(joined.error().text()));
      continue;
    }
    auto stored = settings::UpdatePreferences([&](settings::Preferences& p) {
      p.Address = *joined;
      return core::Error{};
    });
    if (stored.error) {
      Message(std::string(kMessageTitle), tr(stored.error.text()));
      continue;
    }
    profile_ = stored.preferences;
    // The write is marked as this window's own before the VPN is started with the new profile.
    sharedPreferences_.markPreferencesSaved();
    // The server the user just gave is meant to be used: a VPN turned off before stays off
    // otherwise, with nothing on screen to say why.
    connectVPN();
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// The refresh: the state in, what changed out.

void MainWindow::refresh() {
  // Preferences are handled first, so a name or language changed elsewhere shows even in a refresh
  // that stops early.
  refreshSharedPreferences();
  // While an update installs, the window leaves as an expected exit instead of showing the state.
  if (parts_.updating && parts_.updating()) {
    expectExit("interface closing for update");
    destroyWindow();
    return;
  }
  // While a new-IP request is pending, only the pending text is set and nothing else is refreshed.
  if (finishNewIP()) {
    status_->setText(qt(tr(kNewIPPendingText)));
    return;
  }
  // lastState_ is assigned only at the end because refreshTree compares this snapshot's address
  // with the previous one.
  const std::shared_ptr<const desktop::State> state = parts_.vpn->State();
  if (state->Connected != connected_) {
    connected_ = state->Connected;
    power_->setConnected(connected_);
  }
  status_->setText(qt(tr(statusLine(*state))));
  // An empty IP keeps what the label already shows, which at start is the stored LastIP. A new IP
  // is written only when it differs from LastIP.
  if (!state->Self.IP.empty()) {
    ip_->setText(QString::fromStdString(state->Self.IP));
    if (state->Self.IP != profile_.LastIP) storeLastIP(state->Self.IP);
  }
  create_->setEnabled(state->Connected);
  join_->setEnabled(state->Connected);
  footer_->setText(qt(footerLine(*state, profile_.Address, translator())));
  refreshTree(*state);
  // Answered is null while the service has not answered, and showNotice treats that as a reset.
  showNotice(parts_.vpn->Answered());
  lastState_ = state;
}

void MainWindow::refreshTree(const desktop::State& state) {
  // A snapshot seen before holds nothing new; a new one is compared field by field.
  if (!treeStale_ && lastState_.get() == &state) return;
  // Example: two snapshots with equal Networks and the same Self.ID skip rendering even when their
  // status or other fields differ.
  if (!treeStale_ && state.Networks == lastNetworks_ && state.Self.ID == lastSelfID_) return;
  tree_->renderTree(state, translator());
  lastNetworks_ = state.Networks;
  lastSelfID_ = state.Self.ID;
  treeStale_ = false;
  // Relayout follows because the tree may have turned empty or non-empty, which swaps it with the
  // empty-state controls.
  layoutControls();
}

// The service keeps its last notice as long as it runs, so the one a window meets first, at its
// start or when the service can be asked again, may be hours old: it only marks where new ones
// begin.
void MainWindow::showNotice(const std::shared_ptr<const desktop::State>& answered) {
  // Without an answer the last id is forgotten, so the next answer becomes a baseline again and
  // its notice is not shown.
  if (answered == nullptr) {
    notice_.reset();
    return;
  }
  // Example: with no id, then id 7, the 7 is only recorded. Id 8 with a text starting with the
  // error prefix shows a box. Id 8 again, or id 9 without the prefix, shows nothing.
  const bool baseline = !notice_;
  if (!baseline && answered->NoticeID == *notice_) return;
  notice_ = answered->NoticeID;
  if (!baseline && answered->Notice.starts_with(kErrorNoticePrefix))
    showMessage(this, std::string(kMessageTitle), tr(answered->Notice));
}

void MainWindow::storeLastIP(const std::string& ip) {
  // Rereading first keeps the other fields of profile_ current even when the write below fails.
  rereadProfile();
  profile_.LastIP = ip;
  auto stored = settings::UpdatePreferences([&](settings::Preferences& p) {
    p.LastIP = ip;
    return core::Error{};
  });
  // A failed write is tried again when the address changes next; the profile keeps the
  // address, so that it is not tried at every refresh.
  if (!stored.error) profile_ = stored.preferences;
}

// On a read error, profile_ stays as it was and false tells the caller not to act on it.
bool MainWindow::rereadProfile() {
  auto read = settings::ReadPreferences();
  // What cannot be read says nothing about what the user set: the defaults it comes with would
  // show another name, server and language until the next good write.
  if (read.error) return false;
  profile_ = std::move(read.preferences);
  return true;
}

void MainWindow::refreshSharedPreferences() {
  if (!sharedPreferences_.changedByAnotherWriter()) return;
  // The old language is kept before the reread so a change can be detected. The name label is
  // reset in either case.
  const std::string language = profile_.Language;
  if (!rereadProfile()) return;
  const bool languageChanged = profile_.Language != language;
  name_->setText(QString::fromStdString(profile_.Name));
  if (!languageChanged) return;
  parts_.language->Set(localize::Language(profile_.Language));
  // treeStale_ makes the next refreshTree render again in the new language even when the networks
  // are unchanged.
  treeStale_ = true;
  buildMenus();
  setTexts();
  update();
}

void MainWindow::applyLanguage() {
  parts_.language->Set(localize::Language(profile_.Language));
  buildMenus();
  setTexts();
  treeStale_ = true;
  // Unlike refreshSharedPreferences, this refreshes at once, so the tree is redrawn in the new
  // language right away.
  refresh();
  update();
}

// ---------------------------------------------------------------------------------------------
// Commands.

void MainWindow::command(int id) {
  // The selection is read once, before any dialog opens, so a prompt or confirmation acts on the
  // node selected when the command came.
  const Node selected = tree_->selectedNode();
  switch (id) {
    case kPower:
      togglePower();
      break;
    case kCreate:
    case kJoin:
      // Create and join need a connected state; otherwise the user is told to wait for the server.
      if (!parts_.vpn->State()->Connected)
        showMessage(this, std::string(kMessageTitle), tr(kWaitForServerText));
      else
        askAndSend(id, selected);
      break;
    case kCloseManagement:
      // expectExit sets closing_ before destroyWindow, so closeEvent accepts the close instead of
      // hiding to the tray.
      expectExit("user closed management");
      destroyWindow();
      break;
    case kOpen:
      showWindow();
      break;
    case kSettings:
      openSettings();
      break;
    case kAbout:
      about();
      break;
    case kDeleteNetwork:
    case kLeaveNetwork:
    case kGrantAdmin:
    case kRevokeAdmin:
    case kKick:
    case kTransfer:
      // Network commands do nothing when no network is selected.
      if (!selected.NetworkID.empty()) confirmAndSend(id, selected);
      break;
    case kRename:
    case kChangePassword:
      if (!selected.NetworkID.empty()) askAndSend(id, selected);
      break;
    case kCopyIP:
      copyAddress(selected);
      break;
    case kCopyName:
      copyName(selected);
      break;
    case kPing:
      openPing(selected);
      break;
    case kCheckUpdates:
      checkUpdates();
      break;
    case kSystemMenu:
    case kNetworkMenu:
    case kHelpMenu:
      openPopup(id - kSystemMenu);
      break;
    case kMinimize:
      showMinimized();
      break;
    case kCloseToTray:
      close();
      break;
    // Unknown ids are ignored. This includes a menu action without data, whose toInt() gives 0.
    default:
      break;
  }
}

void MainWindow::askAndSend(int id, const Node& selected) {
  // The prompt gets one empty starting value per label, and secret marks the fields that hide
  // their input. Only an accepted prompt sends anything.
  const auto request = promptOf(id);
  const PromptAnswer answer =
      ask(this, request->title, request->labels, std::vector<std::string>(request->labels.size()),
          request->secret, translator());
  if (answer.ok) send(networkAction(id, selected, answer.values));
}

void MainWindow::confirmAndSend(int id, const Node& selected) {
  // Confirmed actions carry no values beyond the command id and the selected node.
  if (Confirm(tr(confirmQuestion(id)))) send(networkAction(id, selected, {}));
}

// The answer may take as long as the server does; the window goes on meanwhile, and the result
// reaches it through the state and its notices. Only an error is shown from here. The task is
// the window's own: the window waits for it before it goes, so the controller and the language
// it uses are still there.
void MainWindow::send(protocol::Action action) {
  // The task captures the controller, the language and the action by value, not this. It never
  // touches the window, and it translates the error on its own thread under CurrentLanguage's
  // lock.
  actionTasks_.Go([vpn = parts_.vpn, language = parts_.language, action = std::move(action)] {
    const core::Error err = vpn->Action(action);
    if (!err) return;
    const std::string text = language->tr(err.text());
    // The box is posted to the application object and shown without a parent, on the thread qApp
    // belongs to.
    QMetaObject::invokeMethod(
        qApp, [text] { showMessage(nullptr, std::string(kMessageTitle), text); },
        Qt::QueuedConnection);
  });
}

void MainWindow::copyAddress(const Node& selected) {
  const std::string address = addressToCopy(selected, *parts_.vpn->State());
  // When there is nothing to copy the address is empty, and the clipboard is left unchanged.
  if (address.empty()) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(address));
}

void MainWindow::copyName(const Node& selected) {
  const std::string name = nameToCopy(selected, *parts_.vpn->State());
  if (name.empty()) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(name));
}

void MainWindow::openPing(const Node& selected) {
  // Nothing happens when pingWindow gives no call. Otherwise the program is started detached,
  // independent of this QProcess object.
  const auto call = pingWindow(selected.IP);
  if (!call) return;
  QStringList arguments;
  for (const auto& a : call->arguments) arguments << QString::fromStdString(a);
  QProcess starter;
  starter.setProgram(QString::fromStdString(call->program));
  starter.setArguments(arguments);
  if (starter.startDetached()) return;
  // The QProcess error value is shown as a plain number through %d.
  showMessage(this, "Ping",
              formatText(tr("Не удалось открыть окно ping (код %d)."),
                         static_cast<long long>(starter.error())));
}

void MainWindow::openSettings() {
  // Settings stay closed while a new-IP request runs, as power toggling does.
  if (newIPResult_) return;
  // The dialog starts from the preferences as stored now, not from what the window last read.
  rereadProfile();
  const SettingsValues start = settingsFrom(profile_);
  const SettingsOutcome outcome = editSettings(this, start, translator());
  // A new-IP request from the dialog takes precedence over any edits, which are not stored.
  if (outcome.newIP) {
    changeIP();
    return;
  }
  if (!outcome.saved) return;
  // Invalid values are rejected as a whole, before anything is written.
  if (!validAddressAndName(outcome.values)) {
    showMessage(this, std::string(kMessageTitle), tr(kSettingsInvalidText));
    return;
  }
  storeSettings(start, outcome.values);
}

void MainWindow::storeSettings(const SettingsValues& start, const SettingsValues& edited) {
  auto stored = settings::UpdatePreferences([&](settings::Preferences& p) {
    // applyChanged gets both the values the dialog opened with and the edited ones, together with
    // the preferences being written.
    applyChanged(start, edited, p);
    return core::Error{};
  });
  if (stored.error) {
    showMessage(this, std::string(kMessageTitle), tr(stored.error.text()));
    return;
  }
  profile_ = stored.preferences;
  sharedPreferences_.markPreferencesSaved();
  name_->setText(QString::fromStdString(profile_.Name));
  // applyLanguage runs even when the language did not change, so menus and texts are rebuilt and
  // one refresh runs.
  applyLanguage();
}

void MainWindow::changeIP() {
  // Only a controller that also implements NewIPController can renew, as the service's controller
  // does. With any other controller, or with a request already pending, this does nothing.
  auto* renewer = dynamic_cast<NewIPController*>(parts_.vpn);
  if (newIPResult_ || renewer == nullptr) return;
  status_->setText(qt(tr(kNewIPPendingText)));
  // finishNewIP polls the future on each refresh, so the window thread never waits on it.
  newIPResult_ = std::async(std::launch::async, [renewer] { return renewer->NewIP(); });
}

bool MainWindow::finishNewIP() {
  if (!newIPResult_) return false;
  // A zero timeout makes this a check only. Returning true while pending keeps refresh showing the
  // pending text.
  if (newIPResult_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  const core::Error err = newIPResult_->get();
  newIPResult_.reset();
  // On failure the request ends, and the same refresh goes on to show the state.
  if (err) {
    showMessage(this, std::string(kMessageTitle), tr(kNewIPFailedText) + "\n\n" + tr(err.text()));
    return false;
  }
  // On success the shown IP and the cached networks are dropped and the tree is marked stale, so
  // the next state redraws both.
  rereadProfile();
  ip_->clear();
  lastNetworks_.clear();
  treeStale_ = true;
  showMessage(this, std::string(kMessageTitle), tr(kNewIPDoneText));
  return false;
}

// The check runs in a task of its own that never touches the window: its questions and messages
// are posted to the window thread, translated there, and dropped once the window is gone.
void MainWindow::checkUpdates() {
  // confirm runs inside the update task and blocks it until the window thread answers, with ctx
  // passed along to askOnThreadOf.
  auto confirm = [this](const core::Context& ctx, const std::string& version) {
    return askOnThreadOf(
        this, ctx, [this, version] { return Confirm(updateQuestion(translator(), version)); });
  };
  auto message = [this](const std::string& text) {
    QMetaObject::invokeMethod(
        this, [this, text] { showMessage(nullptr, std::string(kMessageTitle), tr(text)); },
        Qt::QueuedConnection);
  };
  // Hooks in parts_ replace only the check and install steps; the questions and messages remain
  // the window's.
  UpdateParts updates = systemUpdateParts(confirm, message);
  if (parts_.checkUpdate) updates.check = parts_.checkUpdate;
  if (parts_.installUpdate) updates.install = parts_.installUpdate;
  updateCheck_.start(std::move(updates));
}

std::unique_ptr<QMenu> MainWindow::contextMenu() {
  auto menu = std::make_unique<QMenu>();
  // The items depend on the current state and on the node selected at this moment.
  for (const auto& item : contextMenuItems(*parts_.vpn->State(), tree_->selectedNode()))
    menu->addAction(qt(tr(item.text)))->setData(item.id);
  return menu;
}

void MainWindow::showContextMenu(const QPoint& at) {
  // The row under the cursor becomes current before the menu is built, so both the items and the
  // later command use that row. A click on empty space keeps the old selection.
  if (QTreeWidgetItem* row = tree_->itemAt(at)) tree_->setCurrentItem(row);
  const std::unique_ptr<QMenu> menu = contextMenu();
  // When there are no items, no menu appears.
  if (menu->isEmpty()) return;
  showWindow();
  QAction* chosen = menu->exec(tree_->viewport()->mapToGlobal(at));
  if (chosen != nullptr) command(chosen->data().toInt());
}

void MainWindow::openPopup(int i) {
  const Box b = menuButton(i);
  // The popup opens right under its button. For i = 1 that is (106, 54) in window coordinates,
  // mapped to the screen.
  QAction* chosen =
      popups_[static_cast<std::size_t>(i)]->exec(mapToGlobal(QPoint(b.x, b.bottom())));
  if (chosen != nullptr) command(chosen->data().toInt());
}

void MainWindow::togglePower() {
  if (newIPResult_) return;
  // The choice follows Busy, not Connected: a busy state is stopped, and any other state starts
  // the VPN.
  if (parts_.vpn->State()->Busy)
    parts_.vpn->Stop();
  else
    connectVPN();
}

void MainWindow::connectVPN() {
  desktop::Options options;
  // The fingerprint and key come from the embedded deployment; the address and name come from the
  // profile last read.
  const auto deployment = settings::Embedded().deployment;
  options.Fingerprint = deployment.Fingerprint;
  options.Key = deployment.Key;
  options.Address = profile_.Address;
  options.Name = profile_.Name;
  // A start error stays in the status line only until the next refresh rewrites it.
  if (core::Error err = parts_.vpn->Start(options)) status_->setText(qt(tr(err.text())));
}

void MainWindow::about() {
  // The release the updater compares offered releases with, so that the box never names another.
  std::string text = std::string(kAboutProduct) + std::string(updater::ownVersion()) + "\n" +
                     tr(kAboutLines[0]) + "\n" + tr(kAboutLines[1]) + "\n\n" + tr(kAboutLines[2]) +
                     "\n" + tr(kAboutLines[3]);
  showMessage(this, std::string(kWindowTitle), text);
}

void MainWindow::showWindow() {
  // A minimized window is restored with showNormal, because show alone would leave it minimized.
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void MainWindow::expectExit(std::string_view reason) {
  // closing_ makes closeEvent accept and startUp return early. The tray is told before the event
  // is reported and the callback runs.
  closing_ = true;
  tray_.setClosing();
  parts_.event(reason);
  if (parts_.onExpectedExit) parts_.onExpectedExit();
}

void MainWindow::destroyWindow() {
  // The timers stop first, so no refresh or tray check runs while the event loop ends. exit(0)
  // makes the loop return.
  refreshTimer_.stop();
  trayTimer_.stop();
  tray_.removeTray();
  hide();
  QCoreApplication::exit(0);
}

// ---------------------------------------------------------------------------------------------
// The window's own surface: painting, the frame and closing to the tray.

void MainWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The boxes come from the current size, the same ones layoutControls gives the controls.
  const WindowGeometry g = layoutFor(width(), height());
  p.fillRect(rect(), palette::background());
  p.fillRect(rectOf(g.titleBand), palette::panel());
  p.setFont(palette::boldFont());
  p.setPen(palette::white());
  p.drawText(rectOf(g.titleText), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             qt(kWindowTitle));
  roundBox(p, rectOf(g.headerCard), palette::panel());
  // The empty-state panels behind the hint and the two buttons are drawn only when layoutControls
  // shows those controls.
  if (tree_->empty()) {
    roundBox(p, rectOf(g.emptyTip), palette::panel());
    roundBox(p, rectOf(g.emptyActions), palette::panel());
  }
}

void MainWindow::resizeEvent(QResizeEvent*) {
  // No layout is done while minimized; a later resize lays the controls out again.
  if (!isMinimized()) layoutControls();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  // Without closing_, the close is refused. The window hides to the tray, or is minimized when no
  // tray can be made, so it stays reachable.
  event->ignore();
  if (tray_.ensureTray())
    hide();
  else
    showMinimized();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  // Only the left button moves or sizes the window, and only when a native window exists to hand
  // the move to the system.
  if (event->button() != Qt::LeftButton || windowHandle() == nullptr) return;
  const QPoint at = event->position().toPoint();
  // A maximized window has no frame zones, so only the caption reacts.
  const Zone z = hitZone(at.x(), at.y(), width(), height(), isMaximized());
  if (z == Zone::caption)
    windowHandle()->startSystemMove();
  else if (z != Zone::client)
    windowHandle()->startSystemResize(edgesOf(z));
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  setCursor(cursorOf(hitZone(at.x(), at.y(), width(), height(), isMaximized())));
}

void MainWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (hitZone(at.x(), at.y(), width(), height(), isMaximized()) != Zone::caption) return;
  // A double click on the caption switches between maximized and normal.
  if (isMaximized())
    showNormal();
  else
    showMaximized();
}

}  // namespace velmor::winui
