// The commands of the window as a user gives them, on Qt's offscreen platform: the real window,
// the real prompt and confirmation boxes (answered by the test as a user would), and a
// controller that records the Action records sent.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include "fake_controller.h"
#include "localize/catalogue.h"
#include "localize/language.h"
#include "localize/text.h"
#include "sample_states.h"
#include "settings/preferences.h"
#include "updater/errors.h"
#include "winui/commands.h"
#include "winui/main_window.h"
#include "winui/network_commands.h"
#include "winui/prompt.h"
#include "winui/settings_values.h"
#include "winui/update_check.h"

// Registering Node and Action as metatypes lets them serve as QTest data columns and be read back
// with QFETCH in the table-driven tests below.
Q_DECLARE_METATYPE(velmor::winui::Node)
Q_DECLARE_METATYPE(velmor::protocol::Action)

namespace velmor::winui {
namespace {

using testing::FakeController;
using testing::kSelfID;

// A temporary folder for each test. ProgramData, LOCALAPPDATA and XDG_RUNTIME_DIR point into it,
// so the preferences and runtime files the window reads and writes start out absent and never
// touch the real user's.
class Scratch {
 public:
  Scratch() {
    // mkdtemp fills in the six X's in this writable array and creates the folder with owner-only
    // access.
    char pattern[] = "/tmp/velmor-commands-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/run");
    // The run folder is limited to its owner because the XDG base directory rules ask for a
    // runtime directory that only its owner can use.
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    ::setenv("ProgramData", dir_.c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_ + "/local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~Scratch() {
    // Any removal error is collected here and then ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

// Stores the profile every Harness starts from: the given language, the name "lab-pc" and the
// server "vpn.example.net:7443". The callback returns an empty error, so UpdatePreferences writes
// the change. If the write fails, QVERIFY2 returns from this helper only, and the test goes on.
void storeProfile(const std::string& language) {
  // The callback edits the stored preferences in place, and its error decides whether the update
  // is kept.
  auto saved = settings::UpdatePreferences([&](settings::Preferences& p) {
    p.Language = language;
    p.Name = "lab-pc";
    p.Address = "vpn.example.net:7443";
    return core::Error{};
  });
  QVERIFY2(!saved.error, saved.error.text().c_str());
}

// The real MainWindow, fed by a FakeController that shows the sample online state. The profile is
// stored first and then read back, so the window starts from what is on disk. The window keeps
// pointers into parts, vpn and language, so these members must outlive it.
struct Harness {
  explicit Harness(const std::string& languageCode = "en") {
    // Storing comes before reading, so the preferences passed to the window are the ones just
    // written.
    storeProfile(languageCode);
    auto profile = settings::ReadPreferences().preferences;
    parts.vpn = &vpn;
    parts.language = &language;
    // The hooks do nothing: never updating, no events, nothing to do on an expected exit.
    parts.updating = [] { return false; };
    parts.event = [](std::string_view) {};
    parts.onExpectedExit = [] {};
    parts.preferencesPath = settings::prefPath();
    // The language is set before the window is built, so its first texts are already in that
    // language.
    language.Set(localize::Language(profile.Language));
    window = std::make_unique<MainWindow>(parts, profile);
    window->show();
    // The state is shown only after refresh, which is why every later vpn.Set in these tests is
    // followed by refresh where the tree must change.
    vpn.Set(testing::onlineState());
    window->refresh();
  }

  // Selects the row whose text starts with the given text.
  void select(const QString& start) {
    // MatchRecursive also searches the computer rows under each network. MatchStartsWith with case
    // sensitivity means "nas" does not find "NAS". The first match in tree order is selected.
    auto items = window->tree().findItems(
        start, Qt::MatchStartsWith | Qt::MatchCaseSensitive | Qt::MatchRecursive);
    // When no row matches, this returns from select only, and the test's later comparisons fail.
    QVERIFY2(!items.isEmpty(), qPrintable(start));
    window->tree().setCurrentItem(items.front());
  }

  // The texts of the context menu the window would offer for the current selection, in menu order,
  // so comparisons check the order as well as the set.
  QStringList contextTexts() {
    QStringList out;
    const auto menu = window->contextMenu();
    for (QAction* a : menu->actions()) out << a->text();
    return out;
  }

  // Members are destroyed in reverse order, so the window goes first, while the controller, the
  // language and the parts it points to still exist.
  FakeController vpn;
  CurrentLanguage language;
  WindowParts parts;
  std::unique_ptr<MainWindow> window;
};

// Answers the next modal window the way a user would, once it is up.
void whenModal(std::function<void(QWidget*)> answer) {
  // A modal dialog's exec blocks the caller, so the answer has to come from inside its nested
  // event loop. A heap timer polls every 5 ms until a visible modal widget is up. It must be armed
  // before the call that opens the dialog.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    // The timer is stopped before the answer runs. The answer may click a button that opens a
    // further modal loop, and a running timer would then answer the still-active dialog a second
    // time.
    timer->stop();
    // deleteLater, not delete, because this code is running inside the timer's own timeout signal.
    timer->deleteLater();
    answer(modal);
  });
  timer->start(5);
}

// Fills the prompt's fields by name in value order: field100 for values[0], field101 for
// values[1], and so on. It then clicks save or cancel. With no values it only clicks the button,
// which is how a prompt is abandoned.
void answerPrompt(QStringList values, bool save) {
  whenModal([values, save](QWidget* dialog) {
    for (int i = 0; i < values.size(); ++i)
      dialog->findChild<QLineEdit*>(QString("field%1").arg(100 + i))->setText(values[i]);
    dialog->findChild<QPushButton*>(save ? "save" : "cancel")->click();
  });
}

// Reads the question before clicking, so a test can compare the wording as well as the outcome.
void answerConfirm(bool yes, QString* question = nullptr) {
  whenModal([yes, question](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    // The question is copied only when the caller passed somewhere to keep it.
    if (question != nullptr) *question = box->text();
    box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
  });
}

// Boxes shown without blocking never become the active modal widget, so these are found by
// scanning the visible top-level widgets instead.
std::vector<QMessageBox*> messageBoxes() {
  std::vector<QMessageBox*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
      out.push_back(box);
  return out;
}

// The argument order is op, network ID, name, password, target ID. This matches how the expected
// records in the tables below are written.
protocol::Action action(std::string op, std::string network, std::string name, std::string password,
                        std::string target) {
  protocol::Action a;
  a.Op = std::move(op);
  a.NetworkID = std::move(network);
  a.Name = std::move(name);
  a.Password = std::move(password);
  a.TargetID = std::move(target);
  return a;
}

// What the user typed wrong, for the table of validation messages.
enum Situation {
  kNotConnected,       // create while the server is not connected
  kProxyWithUDP,       // settings: "UDP only" with the proxy on
  kProxyWithGRE,       // settings: "GRE" with the proxy on
  kProxyWithoutHost,   // settings: the proxy on without its address
  kBlankName,          // settings: a name of blanks
  kServerWithoutPort,  // settings: a server address without a port
  kFirstRunEmpty,      // first run: no host
  kFirstRunBadHost,    // first run: a host that is no name
  kFirstRunBadPort,    // first run: port 65536
  kUnknownProtocol,    // the protocol check on a value no list offers
};

// A message box's text once it is answered (it blocks the window) or shown (it does not).
QString boxText(QWidget* w) {
  auto* box = qobject_cast<QMessageBox*>(w);
  const QString text = box->text();
  box->button(QMessageBox::Ok)->click();
  return text;
}

// The settings dialog with its fields set by edit, saved; the message it shows then: modal for
// the dialog's own checks (the dialog stays open and is cancelled after), not modal for the
// checks after it closed.
QString settingsMessage(Harness& h, std::function<void(QWidget*)> edit, bool modal) {
  // shown is captured by reference. This is valid because command(kSettings) below does not return
  // until the dialog and its nested boxes have closed.
  QString shown;
  whenModal([&, edit, modal](QWidget* dialog) {
    edit(dialog);
    if (modal) {
      // The check's box opens inside the save click, so its answer is armed before save is
      // clicked.
      whenModal([&, dialog](QWidget* box) {
        shown = boxText(box);
        // Cancel is posted with a zero-delay timer so that it runs after the box's exec has
        // returned. The dialog then closes with nothing saved.
        QTimer::singleShot(0, [dialog] { dialog->findChild<QPushButton*>("cancel")->click(); });
      });
    }
    dialog->findChild<QPushButton*>("save")->click();
  });
  // This blocks while the settings dialog is open. Both the edit and the save happen from the
  // armed timer.
  h.window->command(kSettings);
  // For a modal check the text is already known. Otherwise the box appears after the dialog has
  // closed and is polled for.
  if (modal) return shown;
  // 200 rounds of 10 ms each wait up to 2 seconds for a non-modal box.
  for (int i = 0; i < 200 && messageBoxes().empty(); ++i) QTest::qWait(10);
  return messageBoxes().empty() ? QString() : boxText(messageBoxes()[0]);
}

// configureServer shows the first-run prompt, with the host in field100 and the port in field101.
// A refused value brings up a box and then the prompt again. Cancelling that second prompt ends
// configureServer, so this function returns.
QString firstRunMessage(Harness& h, const QString& host, const QString& port) {
  QString shown;
  whenModal([&](QWidget* prompt) {
    prompt->findChild<QLineEdit*>("field100")->setText(host);
    prompt->findChild<QLineEdit*>("field101")->setText(port);
    whenModal([&](QWidget* box) {
      shown = boxText(box);
      // This is armed after the box's text is taken. The cancel therefore lands on the reopened
      // prompt, not on the box.
      answerPrompt({}, false);  // the prompt comes again; the user gives up
    });
    prompt->findChild<QPushButton*>("save")->click();
  });
  h.window->configureServer();
  return shown;
}

// Produces the message a user would see for one Situation, each by its own path: the window, the
// settings dialog, the first-run prompt, or checkConnection directly.
QString messageIn(Harness& h, int what) {
  // The protocol is the combo box's index: 2 is "UDP only" and 3 is "GRE", as the Situation
  // comments say. The proxy host goes in field160 and the port in field161, with port 3128.
  auto proxyWith = [](int protocol, const QString& host) {
    return [protocol, host](QWidget* dialog) {
      dialog->findChild<QComboBox*>("protocol")->setCurrentIndex(protocol);
      dialog->findChild<QCheckBox*>("proxy")->setChecked(true);
      dialog->findChild<QLineEdit*>("field160")->setText(host);
      dialog->findChild<QLineEdit*>("field161")->setText("3128");
    };
  };
  auto field = [](const char* name, const QString& text) {
    return [name, text](QWidget* dialog) { dialog->findChild<QLineEdit*>(name)->setText(text); };
  };
  switch (what) {
    case kNotConnected:
      // Going offline and refreshing is what makes the create command refuse.
      h.vpn.Set(testing::offState());
      h.window->refresh();
      h.window->command(kCreate);
      for (int i = 0; i < 200 && messageBoxes().empty(); ++i) QTest::qWait(10);
      // The refusal box does not block, so it is polled for as in settingsMessage.
      return messageBoxes().empty() ? QString() : boxText(messageBoxes()[0]);
    case kProxyWithUDP:
      return settingsMessage(h, proxyWith(2, "proxy.lan"), true);
    case kProxyWithGRE:
      return settingsMessage(h, proxyWith(3, "proxy.lan"), true);
    case kProxyWithoutHost:
      // Index 0 with a host of blanks: the proxy is on but has no usable address.
      return settingsMessage(h, proxyWith(0, "  "), true);
    case kBlankName:
      // field101 holds the device name and field100 the server address. Both checks run after the
      // dialog has closed, so their boxes are not modal.
      return settingsMessage(h, field("field101", "   "), false);
    case kServerWithoutPort:
      return settingsMessage(h, field("field100", "vpn.example.net"), false);
    case kFirstRunEmpty:
      return firstRunMessage(h, " ", "38443");
    case kFirstRunBadHost:
      return firstRunMessage(h, "vpn_example!", "38443");
    case kFirstRunBadPort:
      return firstRunMessage(h, "vpn.example.net", "65536");
    // None of the protocol lists offers "quic", so this check is called directly. Its Russian key
    // is then translated the way the window would show it.
    case kUnknownProtocol: {
      SettingsValues v;
      v.protocol = "quic";
      return QString::fromStdString(h.language.tr(checkConnection(v).text()));
    }
    // An unknown situation yields an empty text, which fails the comparison against any expected
    // message.
    default:
      return {};
  }
}

// A controller that also prepares a new IP, at once.
struct Renewing : FakeController, NewIPController {
  core::Error NewIP() override { return {}; }
};

// Spoils the stored preferences so that they no longer decode. The file keeps its time unless
// it is to look like another writer's, so that only the way under test reads it.
void spoilPreferences(bool anotherWriter) {
  // The file is left holding an unfinished JSON object. Its modification time is put back, or
  // moved 1 s later to look like another writer's save. Only the path under test then has a reason
  // to reread it.
  const std::string path = settings::prefPath();
  const auto before = std::filesystem::last_write_time(path);
  // The temporary ofstream is closed at the end of this statement, before the time is changed, so
  // closing cannot disturb the time set next.
  std::ofstream(path, std::ios::trunc) << "{\"Name\": ";
  std::filesystem::last_write_time(path, anotherWriter ? before + std::chrono::seconds(1) : before);
}

// The ways the window rereads the stored preferences while it runs.
enum Reread {
  kAnotherWriter,   // the file's time moved on
  kNewAddress,      // a new virtual address to store
  kSettingsOpened,  // the settings dialog, cancelled
  kNewIPPrepared,   // a new IP asked for from the settings dialog
};

// Each way makes the window reread the spoiled file. anUnreadableFileLeavesTheProfile then checks
// that nothing the window knew was dropped.
void rereadIn(Harness& h, FakeController& vpn, int way) {
  switch (way) {
    case kAnotherWriter:
      spoilPreferences(true);
      h.window->refresh();
      return;
    // The file's time is unchanged, so only the new virtual address reported after refresh makes
    // the window go to the file.
    case kNewAddress: {
      spoilPreferences(false);
      auto state = testing::onlineState();
      state.Self.IP = "10.204.0.99";
      vpn.Set(state);
      h.window->refresh();
      return;
    }
    case kSettingsOpened:
      spoilPreferences(false);
      // The cancel is armed before the dialog opens, because command(kSettings) blocks until it
      // closes.
      answerPrompt({}, false);
      h.window->command(kSettings);
      return;
    case kNewIPPrepared:
      whenModal([](QWidget* dialog) {
        // The spoiling happens inside the open dialog, after the window has read the file to fill
        // it.
        spoilPreferences(false);
        whenModal([](QWidget* box) {
          // Yes to the new-IP question starts the request.
          qobject_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click();
        });
        dialog->findChild<QPushButton*>("newIP")->click();
      });
      h.window->command(kSettings);
      // QTRY_VERIFY keeps processing events until finishNewIP reports that nothing is pending, or
      // until its default timeout.
      QTRY_VERIFY(!h.window->finishNewIP());
      return;
    default:
      return;
  }
}

}  // namespace

// QtTest runs each private slot as a test. init and cleanup run around each one, so every test
// gets a new Scratch and no leftover boxes.
class CommandsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { scratch_ = std::make_unique<Scratch>(); }
  void cleanup() {
    // Non-modal boxes left open by a test would be counted by the next test's messageBoxes.
    // processEvents lets the closes take effect before the folder is removed.
    for (QMessageBox* box : messageBoxes()) box->close();
    QApplication::processEvents();
    scratch_.reset();
  }

  // ---- the records sent --------------------------------------------------------------------

  void actionRecords_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<Node>("selected");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<protocol::Action>("expected");
    // net stands for a network row and pc for a computer row in the same network "net-1".
    const Node net{"net-1", "", "", "owner", "Дом"};
    const Node pc{"net-1", "dev-2", "10.204.0.2", "", "nas"};
    QTest::newRow("create") << int(kCreate) << Node{} << QStringList{" Дом ", "pass word"}
                            << action("create", "", " Дом ", "pass word", "");
    QTest::newRow("join") << int(kJoin) << Node{} << QStringList{"Lab", "12345678"}
                          << action("join", "", "Lab", "12345678", "");
    QTest::newRow("rename") << int(kRename) << net << QStringList{"Новое"}
                            << action("rename", "net-1", "Новое", "Новое", "");
    QTest::newRow("password") << int(kChangePassword) << net << QStringList{"secret99"}
                              << action("password", "net-1", "secret99", "secret99", "");
    QTest::newRow("delete") << int(kDeleteNetwork) << net << QStringList{}
                            << action("delete", "net-1", "", "", "");
    QTest::newRow("leave") << int(kLeaveNetwork) << net << QStringList{}
                           << action("leave", "net-1", "", "", "");
    QTest::newRow("grant") << int(kGrantAdmin) << pc << QStringList{}
                           << action("grant", "net-1", "", "", "dev-2");
    QTest::newRow("revoke") << int(kRevokeAdmin) << pc << QStringList{}
                            << action("revoke", "net-1", "", "", "dev-2");
    QTest::newRow("kick") << int(kKick) << pc << QStringList{}
                          << action("kick", "net-1", "", "", "dev-2");
    QTest::newRow("transfer") << int(kTransfer) << pc << QStringList{}
                              << action("transfer", "net-1", "", "", "dev-2");
  }

  void actionRecords() {
    QFETCH(int, id);
    QFETCH(Node, selected);
    QFETCH(QStringList, inputs);
    QFETCH(protocol::Action, expected);
    std::vector<std::string> in;
    for (const QString& s : inputs) in.push_back(s.toStdString());
    QCOMPARE(networkAction(id, selected, in), expected);
  }

  // The same records as the window sends them: the row selected, the prompt answered or the
  // question confirmed, the record as the controller received it.
  void commandsSendTheirRecords_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QStringList>("inputs");  // the prompt's texts; none: a question
    QTest::addColumn<protocol::Action>("expected");
    // The expected TargetIDs: 64 repeated characters each, given to the nas, laptop and printer
    // rows.
    const std::string nas(64, 'b'), laptop(64, 'c'), printer(64, '0');
    QTest::newRow("create") << int(kCreate) << "" << QStringList{" Дом ", "pass word"}
                            << action("create", "", " Дом ", "pass word", "");
    QTest::newRow("join") << int(kJoin) << "" << QStringList{"Lab", "12345678"}
                          << action("join", "", "Lab", "12345678", "");
    QTest::newRow("rename") << int(kRename) << "Дом" << QStringList{" Новое "}
                            << action("rename", "net-home", " Новое ", " Новое ", "");
    QTest::newRow("password") << int(kChangePassword) << "Lab" << QStringList{"secret 99"}
                              << action("password", "net-lab", "secret 99", "secret 99", "");
    QTest::newRow("delete") << int(kDeleteNetwork) << "Дом" << QStringList{}
                            << action("delete", "net-home", "", "", "");
    QTest::newRow("leave") << int(kLeaveNetwork) << "Lab" << QStringList{}
                           << action("leave", "net-lab", "", "", "");
    QTest::newRow("grant") << int(kGrantAdmin) << "laptop" << QStringList{}
                           << action("grant", "net-home", "", "", laptop);
    QTest::newRow("revoke") << int(kRevokeAdmin) << "nas" << QStringList{}
                            << action("revoke", "net-home", "", "", nas);
    QTest::newRow("kick") << int(kKick) << "printer" << QStringList{}
                          << action("kick", "net-lab", "", "", printer);
    QTest::newRow("transfer") << int(kTransfer) << "nas" << QStringList{}
                              << action("transfer", "net-home", "", "", nas);
  }

  // The same records as in actionRecords, but reached through the tree selection and the real
  // modal dialogs.
  void commandsSendTheirRecords() {
    QFETCH(int, id);
    QFETCH(QString, row);
    QFETCH(QStringList, inputs);
    QFETCH(protocol::Action, expected);
    Harness h;
    if (!row.isEmpty()) h.select(row);
    // A row with no inputs is a confirmation. Its answer is armed before command(id), which blocks
    // in the modal.
    if (inputs.isEmpty())
      answerConfirm(true);
    else
      answerPrompt(inputs, true);
    h.window->command(id);
    // The record is sent asynchronously, so the count is polled rather than checked once.
    QTRY_COMPARE(h.vpn.actionsSent().size(), std::size_t(1));
    QCOMPARE(h.vpn.actionsSent()[0], expected);
  }

  // ---- role rules ----------------------------------------------------------------------------

  void contextMenus_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QStringList>("items");
    // Дом: the user owns it; Lab: the user is an administrator there.
    QTest::newRow("owner's network")
        << "Дом" << QStringList{"Rename network…", "Change password…", "Delete network…"};
    QTest::newRow("admin's network")
        << "Lab" << QStringList{"Rename network…", "Change password…", "Leave network…"};
    // nas is an administrator in the owner's network, so the owner is offered Revoke in place of
    // Make administrator.
    QTest::newRow("owner on an admin")
        << "nas" << QStringList{"Copy IP address",         "Copy name",
                                "Check connection (ping)", "Revoke administrator rights…",
                                "Remove computer…",        "Transfer ownership…"};
    QTest::newRow("owner on a member")
        << "laptop"
        << QStringList{"Copy IP address",     "Copy name",        "Check connection (ping)",
                       "Make administrator…", "Remove computer…", "Transfer ownership…"};
    // The user's own row offers only copying and ping, whatever the role.
    QTest::newRow("own row") << "lab-pc"
                             << QStringList{"Copy IP address", "Copy name",
                                            "Check connection (ping)"};
    QTest::newRow("admin on the owner")
        << "router" << QStringList{"Copy IP address", "Copy name", "Check connection (ping)"};
    QTest::newRow("admin on a member")
        << "printer"
        << QStringList{"Copy IP address", "Copy name", "Check connection (ping)",
                       "Make administrator…", "Remove computer…"};
  }

  void contextMenus() {
    QFETCH(QString, row);
    QFETCH(QStringList, items);
    Harness h;
    h.select(row);
    QCOMPARE(h.contextTexts(), items);
  }

  void memberSeesOnlyLeaveAndCopy() {
    Harness h;
    auto state = testing::onlineState();
    // An empty Role makes the user a plain member of the first network.
    state.Networks[0].Role = "";
    h.vpn.Set(state);
    h.window->refresh();
    h.select("Дом");
    QCOMPARE(h.contextTexts(), QStringList{"Leave network…"});
    h.select("nas");
    QCOMPARE(h.contextTexts(),
             (QStringList{"Copy IP address", "Copy name", "Check connection (ping)"}));
  }

  void noMenuWhileOfflineOrWithoutSelection() {
    Harness h;
    // With no row selected the menu has no items.
    QCOMPARE(h.contextTexts(), QStringList{});
    h.select("Дом");
    auto state = testing::onlineState();
    state.Connected = false;
    h.vpn.Set(state);
    // No refresh follows, so the empty menu comes from the state set on the controller alone.
    QCOMPARE(h.contextTexts(), QStringList{});
  }

  // ---- commands through the window ---------------------------------------------------------

  void createSendsTheTextsAsTyped() {
    Harness h;
    answerPrompt({"  Дом ", "pass word"}, true);
    h.window->command(kCreate);
    QTRY_COMPARE(h.vpn.actionsSent().size(), std::size_t(1));
    QCOMPARE(h.vpn.actionsSent()[0], action("create", "", "  Дом ", "pass word", ""));
  }

  // Two prompts cancelled one after the other. processEvents flushes anything queued before the
  // check that nothing was sent.
  void cancelledPromptSendsNothing() {
    Harness h;
    answerPrompt({"Lab", "12345678"}, false);
    h.window->command(kJoin);
    h.select("Дом");
    answerPrompt({"x"}, false);
    h.window->command(kRename);
    QApplication::processEvents();
    QVERIFY(h.vpn.actionsSent().empty());
  }

  void renameSendsTheSelectedNetwork() {
    Harness h;
    h.select("Lab");
    answerPrompt({"Лаборатория"}, true);
    h.window->command(kRename);
    QTRY_COMPARE(h.vpn.actionsSent().size(), std::size_t(1));
    QCOMPARE(h.vpn.actionsSent()[0], action("rename", "net-lab", "Лаборатория", "Лаборатория", ""));
  }

  void confirmationsAskTheirQuestion_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("question");
    QTest::newRow("delete") << int(kDeleteNetwork) << "Дом"
                            << "Delete this network for all members?";
    QTest::newRow("leave") << int(kLeaveNetwork) << "Lab"
                           << "Leave this network?";
    QTest::newRow("grant") << int(kGrantAdmin) << "laptop"
                           << "Make this computer a network administrator?";
    QTest::newRow("revoke") << int(kRevokeAdmin) << "nas"
                            << "Revoke this computer's administrator rights?";
    QTest::newRow("kick") << int(kKick) << "laptop"
                          << "Remove this computer from the network?";
    QTest::newRow("transfer") << int(kTransfer) << "nas"
                              << "Transfer network ownership to this computer?";
  }

  // First No: the question is recorded and nothing is sent. Then Yes: exactly one record is sent,
  // and its Op equals operationOf(id).
  void confirmationsAskTheirQuestion() {
    QFETCH(int, id);
    QFETCH(QString, row);
    QFETCH(QString, question);
    Harness h;
    h.select(row);
    QString asked;
    answerConfirm(false, &asked);
    h.window->command(id);
    QCOMPARE(asked, question);
    QApplication::processEvents();
    QVERIFY(h.vpn.actionsSent().empty());
    answerConfirm(true);
    h.window->command(id);
    QTRY_COMPARE(h.vpn.actionsSent().size(), std::size_t(1));
    QCOMPARE(h.vpn.actionsSent()[0].Op, std::string(operationOf(id)));
  }

  // Without a selection these commands open no dialog. This is what lets command return here
  // without a timer to answer it.
  void treeCommandsNeedASelectedRow() {
    Harness h;
    h.window->command(kDeleteNetwork);
    h.window->command(kRename);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(h.vpn.actionsSent().empty());
  }

  // An action still on its way when the window goes is waited for: its task uses the
  // controller and the language, which live only as long as the window's owner keeps them.
  void anActionOnItsWayIsWaitedForWhenTheWindowGoes() {
    Harness h;
    std::atomic<bool> started = false, finished = false;
    h.vpn.duringAction = [&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a slow service
      finished = true;
    };
    answerPrompt({"Lab", "12345678"}, true);
    h.window->command(kJoin);
    QTRY_VERIFY(started.load());
    h.window.reset();
    QVERIFY(finished.load());
  }

  // The service's error arrives as a Russian text. The window, which is in English here, shows its
  // translation.
  void anErrorFromTheServiceIsShownTranslated() {
    Harness h;
    h.vpn.actionError = core::Error::New("Неверный пароль сети");
    answerPrompt({"Lab", "wrongpass"}, true);
    h.window->command(kJoin);
    QTRY_COMPARE(messageBoxes().size(), std::size_t(1));
    QCOMPARE(messageBoxes()[0]->text(), QString("Incorrect network password"));
  }

  // With a computer row selected its address is copied. With a network row, this computer's own
  // address from the sample state is copied.
  void copyTakesTheRowOrThisComputer() {
    Harness h;
    h.select("nas");
    h.window->command(kCopyIP);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("10.204.0.11"));
    h.select("Дом");
    h.window->command(kCopyIP);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("10.204.0.10"));
  }

  // The computer's name on the virtual LAN: its short name, or its network's where another
  // computer shares it; a computer whose name makes no DNS name offers none.
  void copyNameTakesTheRowsDnsName() {
    Harness h;
    h.select("nas");
    h.window->command(kCopyName);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("nas.velmor"));
    h.select("lab-pc");
    h.window->command(kCopyName);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("lab-pc.velmor"));

    // Renaming printer in Lab to "NAS" makes it clash with nas in Дом, so both then get their
    // network's label. "!!!" gives no DNS name.
    auto state = testing::onlineState();
    state.Networks[1].Devices[2].Name = "NAS";  // "printer" in Lab, another computer
    state.Networks[0].Devices[4].Name = "!!!";  // "tablet" in Дом
    h.vpn.Set(state);
    h.window->refresh();
    h.select("nas");
    h.window->command(kCopyName);
    // The Cyrillic network name appears here in its ASCII-compatible form.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("nas.xn--d1aqf.velmor"));
    h.select("NAS");
    h.window->command(kCopyName);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("nas.lab.velmor"));
    h.select("!!!");
    // Without a DNS name the menu drops "Copy name" and keeps the rest.
    QCOMPARE(h.contextTexts(),
             (QStringList{"Copy IP address", "Check connection (ping)", "Make administrator…",
                          "Remove computer…", "Transfer ownership…"}));
  }

  // Catalogue keys are the Russian texts. Russian gives the key back unchanged, and the other
  // languages give their translation.
  void copyNameInEveryLanguage() {
    QCOMPARE(QString::fromStdString(localize::Text("ru", "Копировать имя")),
             QString("Копировать имя"));
    QCOMPARE(QString::fromStdString(localize::Text("en", "Копировать имя")), QString("Copy name"));
    QCOMPARE(QString::fromStdString(localize::Text("hy", "Копировать имя")),
             QString("Պատճենել անունը"));
  }

  void pingWindowTakesOnlyAnAddress_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("opens");
    QTest::newRow("IPv4") << "10.204.0.11" << true;
    QTest::newRow("IPv6") << "fd00::1" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("name") << "nas.local" << false;
    QTest::newRow("shell text") << "10.0.0.1; touch /tmp/x" << false;
    QTest::newRow("option") << "-f" << false;
  }

  // pingWindow returns a call only for an IPv4 or IPv6 address literal. Names, text with a shell
  // separator, and a leading "-" are all refused, so only an address reaches ping's command line.
  void pingWindowTakesOnlyAnAddress() {
    QFETCH(QString, ip);
    QFETCH(bool, opens);
    const auto call = pingWindow(ip.toStdString());
    QCOMPARE(call.has_value(), opens);
    if (!opens) return;
    QCOMPARE(call->program, std::string("x-terminal-emulator"));
    QCOMPARE(call->arguments, (std::vector<std::string>{"-e", "ping", ip.toStdString()}));
  }

  // ---- the prompt --------------------------------------------------------------------------

  void promptLooksAsAsked() {
    // The window's language is Russian, but ask gets a translator that returns texts unchanged.
    // The title is therefore as passed, while the save button's text comes from the window's own
    // language.
    Harness h("ru");
    QString title;
    int height = 0;
    bool secondSecret = false;
    int limit = 0;
    QString save;
    whenModal([&](QWidget* dialog) {
      title = dialog->windowTitle();
      height = dialog->height();
      secondSecret = dialog->findChild<QLineEdit*>("field101")->echoMode() == QLineEdit::Password;
      limit = dialog->findChild<QLineEdit*>("field100")->maxLength();
      save = dialog->findChild<QPushButton*>("save")->text();
      dialog->findChild<QPushButton*>("cancel")->click();
    });
    const PromptAnswer answer =
        ask(h.window.get(), "Создать сеть", {"Название сети", "Пароль"}, {"", ""}, {false, true},
            [](std::string_view s) { return std::string(s); });
    // A cancelled prompt reports failure and returns no values.
    QVERIFY(!answer.ok);
    QVERIFY(answer.values.empty());
    QCOMPARE(title, QString("Создать сеть"));
    // Two fields give a height of two rows plus the base height.
    QCOMPARE(height, 2 * kPromptRowHeight + kPromptBaseHeight);
    // The second field hides its text because secrets is {false, true}.
    QVERIFY(secondSecret);
    QCOMPARE(limit, kPromptFieldLimit);
    QCOMPARE(save, QString("Сохранить"));
  }

  void escapeEndsThePromptWithoutSave() {
    Harness h;
    // Escape ends the prompt just as cancel does.
    whenModal([](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    const PromptAnswer answer = ask(h.window.get(), "t", {"a"}, {"typed"}, {false},
                                    [](std::string_view s) { return std::string(s); });
    QVERIFY(!answer.ok);
  }

  // Return in the first field saves the prompt. Both fields come back with their blanks untouched,
  // including the second field's initial "kept".
  void enterSavesTheTextsWithTheirBlanks() {
    Harness h;
    whenModal([](QWidget* dialog) {
      auto* field = dialog->findChild<QLineEdit*>("field100");
      field->setText("  two words ");
      QTest::keyClick(field, Qt::Key_Return);
    });
    const PromptAnswer answer = ask(h.window.get(), "t", {"a", "b"}, {"", "kept"}, {false, false},
                                    [](std::string_view s) { return std::string(s); });
    QVERIFY(answer.ok);
    QCOMPARE(answer.values, (std::vector<std::string>{"  two words ", "kept"}));
  }

  void aSecondPromptIsRefused() {
    Harness h;
    // inner starts out as a successful answer with one value. Its later failure and empty values
    // therefore show that the second ask really returned its own result.
    PromptAnswer inner{{"x"}, true};
    whenModal([&](QWidget* dialog) {
      // This runs while the first prompt is modal. The second ask returns at once instead of
      // opening another dialog.
      inner = ask(h.window.get(), "second", {"a"}, {""}, {false},
                  [](std::string_view s) { return std::string(s); });
      dialog->findChild<QPushButton*>("cancel")->click();
    });
    ask(h.window.get(), "first", {"a"}, {""}, {false},
        [](std::string_view s) { return std::string(s); });
    QVERIFY(!inner.ok);
    QVERIFY(inner.values.empty());
    // After the first prompt closes, no prompt is recorded as open, so a later ask would be
    // allowed.
    QVERIFY(!promptOpen());
  }

  // ---- check for updates ------------------------------------------------------------------

  void updateOutcomes_data() {
    // An empty message means none is expected, because the user either declined or the install
    // went ahead.
    QTest::addColumn<int>("checkResult");  // 0 found, 1 declined, 2 none newer, 3 failed
    QTest::addColumn<bool>("installFails");
    QTest::addColumn<bool>("installCannotStart");
    QTest::addColumn<QString>("message");
    QTest::newRow("declined") << 1 << false << false << "";
    QTest::newRow("up to date") << 2 << false << false << "Установлена актуальная версия Velmor.";
    QTest::newRow("check failed")
        << 3 << false << false
        << "Не удалось проверить или загрузить обновление. Проверьте подключение и настройки "
           "прокси, затем повторите попытку.";
    QTest::newRow("installed") << 0 << false << false << "";
    QTest::newRow("cannot start") << 0 << false << true
                                  << "Не удалось запустить установщик обновления.";
    QTest::newRow("install failed")
        << 0 << true << false
        << "Не удалось установить обновление. Возможно, другая установка уже выполняется.";
  }

  // The fake hooks run on the check's thread, so everything they write is guarded by mu. The
  // results are read under the same lock once the check has stopped.
  void updateOutcomes() {
    QFETCH(int, checkResult);
    QFETCH(bool, installFails);
    QFETCH(bool, installCannotStart);
    QFETCH(QString, message);
    std::mutex mu;
    std::vector<std::string> messages;
    std::string asked;
    std::string installed;
    UpdateParts parts;
    parts.check =
        [&](const core::Context&,
            const std::function<bool(const std::string&)>& confirm) -> core::Result<std::string> {
      // Result 3 fails with a signature error, result 2 finds nothing newer, and otherwise the
      // user is asked about version 9.9.9.
      if (checkResult == 3) return updater::ErrInvalidSignature();
      if (checkResult == 2) return updater::ErrNoNewerRelease();
      if (!confirm("9.9.9")) return updater::ErrUpdateDeclined();
      return std::string("/tmp/Velmor-Setup-9.9.9.run");
    };
    parts.install = [&](const core::Context&, const std::string& path) {
      std::lock_guard lock(mu);
      installed = path;
      // ENOENT stands for an installer program that could not be started, which gives the "cannot
      // start" message.
      if (installCannotStart) return core::Error::System("start the installer", ENOENT);
      if (installFails) return core::Error::New("installer: exit status 1");
      return core::Error{};
    };
    parts.confirm = [&](const core::Context&, const std::string& version) {
      std::lock_guard lock(mu);
      asked = updateQuestion([](std::string_view s) { return std::string(s); }, version);
      // Only row 1 answers no. The question's text is kept in every case where it was asked.
      return checkResult != 1;
    };
    parts.message = [&](const std::string& text) {
      std::lock_guard lock(mu);
      messages.push_back(text);
    };
    UpdateCheck check;
    QVERIFY(check.start(parts));
    QTRY_VERIFY(!check.running());
    std::lock_guard lock(mu);
    // For example, the "cannot start" row expects exactly one message: the one for the failed
    // start.
    QCOMPARE(messages.size(), std::size_t(message.isEmpty() ? 0 : 1));
    if (!message.isEmpty()) QCOMPARE(QString::fromStdString(messages[0]), message);
    if (checkResult == 0 || checkResult == 1)
      QCOMPARE(QString::fromStdString(asked),
               QString("Доступна версия 9.9.9. Обновить сейчас? На время установки VPN "
                       "отключится, затем программа запустится автоматически."));
    // The installer is called with the path only when an update was found and accepted.
    QCOMPARE(installed.empty(), checkResult != 0);
  }

  // The first check spins until release, so the second command arrives while it is still running.
  // It is refused with a box, and the check hook runs only once.
  void aSecondCheckWhileOneRunsSaysSo() {
    Harness h;
    std::atomic<bool> release{false};
    std::atomic<int> checks{0};
    h.parts.checkUpdate =
        [&](const core::Context&,
            const std::function<bool(const std::string&)>&) -> core::Result<std::string> {
      ++checks;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return updater::ErrUpdateDeclined();
    };
    // The window copies its parts when it is built, so a new window is needed for the replaced
    // checkUpdate to take effect.
    h.window = std::make_unique<MainWindow>(h.parts, settings::ReadPreferences().preferences);
    h.window->command(kCheckUpdates);
    h.window->command(kCheckUpdates);
    QTRY_COMPARE(messageBoxes().size(), std::size_t(1));
    QCOMPARE(messageBoxes()[0]->text(), QString("An update check is already in progress."));
    release = true;
    QTRY_VERIFY(!h.window->updateCheck().running());
    QCOMPARE(checks.load(), 1);
  }

  // The question box is answered No. Its text starts with the offered version, and nothing is
  // installed.
  void theWindowAsksBeforeUpdating() {
    Harness h;
    std::atomic<int> installs{0};
    h.parts.checkUpdate =
        [](const core::Context&,
           const std::function<bool(const std::string&)>& confirm) -> core::Result<std::string> {
      if (!confirm("9.9.9")) return updater::ErrUpdateDeclined();
      return std::string("/tmp/x.run");
    };
    h.parts.installUpdate = [&](const core::Context&, const std::string&) {
      ++installs;
      return core::Error{};
    };
    h.window = std::make_unique<MainWindow>(h.parts, settings::ReadPreferences().preferences);
    QString asked;
    answerConfirm(false, &asked);
    h.window->command(kCheckUpdates);
    QTRY_VERIFY(!asked.isEmpty());
    QTRY_VERIFY(!h.window->updateCheck().running());
    QVERIFY(asked.startsWith("Version 9.9.9"));
    QCOMPARE(installs.load(), 0);
  }

  // The window's end ends its check: the check sees its context end, the window goes at once
  // and what the check had to say is dropped with it.
  void aWindowDestroyedDuringACheckEndsIt() {
    Harness h;
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    h.parts.checkUpdate =
        [&](const core::Context& ctx,
            const std::function<bool(const std::string&)>&) -> core::Result<std::string> {
      started = true;
      ctx.Wait();
      ended = true;
      return ctx.Err();
    };
    h.window = std::make_unique<MainWindow>(h.parts, settings::ReadPreferences().preferences);
    h.window->command(kCheckUpdates);
    QTRY_VERIFY(started.load());
    h.window.reset();
    QVERIFY(ended.load());
    QApplication::processEvents();
    QCOMPARE(messageBoxes().size(), std::size_t(0));
  }

  // A check waiting for the user's answer when the window goes takes it as "no": nothing is
  // installed and the question never shows.
  void aWindowDestroyedWhileACheckAsksDeclines() {
    Harness h;
    std::atomic<bool> asking{false};
    std::atomic<int> answers{0};
    std::atomic<int> installs{0};
    h.parts.checkUpdate =
        [&](const core::Context&,
            const std::function<bool(const std::string&)>& confirm) -> core::Result<std::string> {
      asking = true;
      const bool yes = confirm("9.9.9");
      answers += yes ? 100 : 1;
      if (!yes) return updater::ErrUpdateDeclined();
      return std::string("/tmp/x.run");
    };
    h.parts.installUpdate = [&](const core::Context&, const std::string&) {
      ++installs;
      return core::Error{};
    };
    h.window = std::make_unique<MainWindow>(h.parts, settings::ReadPreferences().preferences);
    h.window->command(kCheckUpdates);
    // Without running the event loop, so that the question is still on its way when the window
    // goes.
    while (!asking.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.window.reset();
    QCOMPARE(answers.load(), 1);
    QCOMPARE(installs.load(), 0);
    QApplication::processEvents();
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(messageBoxes().size(), std::size_t(0));
  }

  // ---- settings ----------------------------------------------------------------------------

  void settingsChecks_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("error");  // a Russian key, empty when the values pass
    QTest::newRow("auto, no proxy") << "auto" << false << ""
                                    << "";
    QTest::newRow("tcp with proxy") << "tcp" << true << "3128"
                                    << "";
    QTest::newRow("udp with proxy") << "udp" << true << "3128"
                                    << "Прокси доступен только в режимах TCP/UDP и TCP";
    QTest::newRow("gre with proxy") << "gre" << true << "3128"
                                    << "Прокси доступен только в режимах TCP/UDP и TCP";
    QTest::newRow("unknown protocol") << "quic" << false << ""
                                      << "Неизвестный протокол подключения";
    QTest::newRow("proxy port out of range") << "auto" << true << "70000"
                                             << "Некорректные параметры прокси";
  }

  void settingsChecks() {
    QFETCH(QString, protocol);
    QFETCH(bool, proxy);
    QFETCH(QString, port);
    QFETCH(QString, error);
    SettingsValues v;
    v.protocol = protocol.toStdString();
    v.proxy.Enabled = proxy;
    v.proxy.Type = "http";
    v.proxy.Host = "proxy.lan";
    v.proxy.Port = port.toStdString();
    const core::Error err = checkConnection(v);
    QCOMPARE(QString::fromStdString(err ? err.text() : ""), error);
  }

  // Blanks around a name are accepted, but a name of blanks is not. 64 bytes is the largest length
  // allowed, and the address needs a nonzero port.
  void addressAndNameChecks_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("good") << "vpn.example.net:7443"
                          << " lab-pc " << true;
    QTest::newRow("blank name") << "vpn.example.net:7443"
                                << "   " << false;
    QTest::newRow("name of 64 bytes") << "vpn.example.net:7443" << QString(64, 'n') << true;
    QTest::newRow("name of 65 bytes") << "vpn.example.net:7443" << QString(65, 'n') << false;
    QTest::newRow("no port") << "vpn.example.net"
                             << "lab-pc" << false;
    QTest::newRow("port zero") << "vpn.example.net:0"
                               << "lab-pc" << false;
  }

  void addressAndNameChecks() {
    QFETCH(QString, address);
    QFETCH(QString, name);
    QFETCH(bool, valid);
    SettingsValues v;
    v.address = address.toStdString();
    v.name = name.toStdString();
    QCOMPARE(validAddressAndName(v), valid);
  }

  // Every message the prompt, the settings dialog and the first-run prompt show for what the
  // user typed, in each language: the texts the user reads, through the real window.
  void validationMessagesInEachLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("situation");
    QTest::addColumn<QString>("shown");
    // One row per situation and language, giving ten situations times three languages: 30 rows.
    struct Message {
      int situation;
      const char* ru;
      const char* en;
      const char* hy;
    };
    const Message messages[] = {
        {kNotConnected, "Сначала дождитесь подключения к серверу.",
         "Wait for the server connection first.", "Նախ սպասեք սերվերին միանալուն։"},
        {kProxyWithUDP, "Прокси доступен только в режимах TCP/UDP и TCP",
         "Proxy is available only in TCP/UDP and TCP modes",
         "Պրոքսին հասանելի է միայն TCP/UDP և TCP ռեժիմներում"},
        {kProxyWithGRE, "Прокси доступен только в режимах TCP/UDP и TCP",
         "Proxy is available only in TCP/UDP and TCP modes",
         "Պրոքսին հասանելի է միայն TCP/UDP և TCP ռեժիմներում"},
        {kProxyWithoutHost, "Некорректные параметры прокси", "Invalid proxy settings",
         "Պրոքսիի անվավեր կարգավորումներ"},
        {kBlankName, "Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт.",
         "Enter a valid server address and port; the name must be 1–64 bytes.",
         "Նշեք սերվերի ճիշտ հասցեն և պորտը, անունը՝ 1–64 բայթ։"},
        {kServerWithoutPort, "Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт.",
         "Enter a valid server address and port; the name must be 1–64 bytes.",
         "Նշեք սերվերի ճիշտ հասցեն և պորտը, անունը՝ 1–64 բայթ։"},
        {kFirstRunEmpty, "Введите IP/домен и порт сервера", "Enter a server IP/domain and port",
         "Մուտքագրեք սերվերի IP/դոմենը և պորտը"},
        {kFirstRunBadHost, "Некорректный адрес сервера", "Invalid server address",
         "Սերվերի անվավեր հասցե"},
        {kFirstRunBadPort, "Порт сервера должен быть числом от 1 до 65535",
         "Server port must be a number from 1 to 65535",
         "Սերվերի պորտը պետք է լինի 1-ից 65535 թիվ"},
        {kUnknownProtocol, "Неизвестный протокол подключения", "Unknown connection protocol",
         "Միացման անհայտ արձանագրություն"},
    };
    // Indexed by m.situation, so this list must follow the Situation enumerators' order.
    const char* names[] = {"not connected",   "proxy with udp", "proxy with gre",
                           "proxy host",      "blank name",     "server without port",
                           "first run empty", "first run host", "first run port",
                           "unknown protocol"};
    for (const Message& m : messages) {
      for (const char* language : {"ru", "en", "hy"}) {
        const char* text = std::string_view(language) == "ru"   ? m.ru
                           : std::string_view(language) == "en" ? m.en
                                                                : m.hy;
        // Row names such as "blank name, hy" join the situation's name and the language.
        QTest::newRow((std::string(names[m.situation]) + ", " + language).c_str())
            << language << m.situation << QString::fromUtf8(text);
      }
    }
  }

  void validationMessagesInEachLanguage() {
    QFETCH(QString, language);
    QFETCH(int, situation);
    QFETCH(QString, shown);
    // The harness stores this language first, so every path in messageIn shows its text in it.
    Harness h(language.toStdString());
    QCOMPARE(messageIn(h, situation), shown);
  }

  // Another process changes the protocol while the dialog is open. Saving then writes only what
  // the user changed: the trimmed name, English, and the updates option set as DisableAutoUpdate.
  // The other process's "tcp" and the stored address survive.
  void onlyChangedValuesAreStored() {
    Harness h("ru");
    whenModal([](QWidget* dialog) {
      // Another process changes the protocol while the dialog is open.
      auto other = settings::UpdatePreferences([](settings::Preferences& p) {
        p.Protocol = "tcp";
        return core::Error{};
      });
      QVERIFY(!other.error);
      dialog->findChild<QLineEdit*>("field101")->setText("  new-name ");
      dialog->findChild<QComboBox*>("language")->setCurrentIndex(1);  // English
      dialog->findChild<QCheckBox*>("updates")->setChecked(true);
      dialog->findChild<QPushButton*>("save")->click();
    });
    h.window->command(kSettings);
    const auto stored = settings::ReadPreferences().preferences;
    QCOMPARE(stored.Name, std::string("new-name"));
    QCOMPARE(stored.Language, std::string("en"));
    QVERIFY(stored.DisableAutoUpdate);
    QCOMPARE(stored.Protocol, std::string("tcp"));
    QCOMPARE(stored.Address, std::string("vpn.example.net:7443"));
    // The language applies at once.
    QCOMPARE(h.window->popup(1).actions()[0]->text(), QString("Create network…"));
  }

  // A proxy with "UDP only" is refused by the dialog's own check. The dialog's visibility is read
  // after the box is dismissed, and the protocol is never stored.
  void aWrongProxyKeepsTheDialogOpen() {
    Harness h;
    QString shown;
    bool stillOpen = false;
    whenModal([&](QWidget* dialog) {
      dialog->findChild<QComboBox*>("protocol")->setCurrentIndex(2);  // UDP only
      dialog->findChild<QCheckBox*>("proxy")->setChecked(true);
      dialog->findChild<QLineEdit*>("field160")->setText("proxy.lan");
      dialog->findChild<QLineEdit*>("field161")->setText("3128");
      whenModal([&](QWidget* box) {
        shown = qobject_cast<QMessageBox*>(box)->text();
        qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        // The zero-delay timer waits until the box's exec has returned before it looks at the
        // dialog and cancels it.
        QTimer::singleShot(0, [&, dialog] {
          stillOpen = dialog->isVisible();
          dialog->findChild<QPushButton*>("cancel")->click();
        });
      });
      dialog->findChild<QPushButton*>("save")->click();
    });
    h.window->command(kSettings);
    QCOMPARE(shown, QString("Proxy is available only in TCP/UDP and TCP modes"));
    QVERIFY(stillOpen);
    QCOMPARE(settings::ReadPreferences().preferences.Protocol, std::string(""));
  }

  // A name of blanks is refused after the dialog has closed. The language chosen in the same save
  // is not stored either, so the file still says "en" and "lab-pc".
  void anInvalidNameStoresNothing() {
    Harness h;
    whenModal([](QWidget* dialog) {
      dialog->findChild<QLineEdit*>("field101")->setText("  ");
      dialog->findChild<QComboBox*>("language")->setCurrentIndex(2);
      dialog->findChild<QPushButton*>("save")->click();
    });
    h.window->command(kSettings);
    QTRY_COMPARE(messageBoxes().size(), std::size_t(1));
    QCOMPARE(messageBoxes()[0]->text(),
             QString("Enter a valid server address and port; the name must be 1–64 bytes."));
    QCOMPARE(settings::ReadPreferences().preferences.Language, std::string("en"));
    QCOMPARE(settings::ReadPreferences().preferences.Name, std::string("lab-pc"));
  }

  void firstRunAsksUntilAServerIsStored() {
    Harness h;
    QString error;
    whenModal([&](QWidget* prompt) {
      prompt->findChild<QLineEdit*>("field100")->setText(" 10.0.0.5 ");
      prompt->findChild<QLineEdit*>("field101")->setText("0");
      whenModal([&](QWidget* box) {
        error = qobject_cast<QMessageBox*>(box)->text();
        qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        // This is armed while the box is still up, so that it catches the prompt that reopens
        // after the box closes.
        answerPrompt({"fd00::5", "38443"}, true);
      });
      prompt->findChild<QPushButton*>("save")->click();
    });
    h.window->configureServer();
    QCOMPARE(error, QString("Server port must be a number from 1 to 65535"));
    QCOMPARE(settings::ReadPreferences().preferences.Address, std::string("[fd00::5]:38443"));
    QCOMPARE(h.window->profile().Address, std::string("[fd00::5]:38443"));
  }

  // Once a server is stored the VPN is started with it, whether or not it ran before; giving up
  // the setup starts nothing.
  void firstRunStartsTheVPNWithTheStoredServer_data() {
    QTest::addColumn<bool>("save");
    QTest::addColumn<int>("starts");
    QTest::newRow("stored") << true << 1;
    QTest::newRow("cancelled") << false << 0;
  }

  // The VPN starts off. A saved server starts it once, with the new address and the stored name. A
  // cancelled setup starts nothing.
  void firstRunStartsTheVPNWithTheStoredServer() {
    QFETCH(bool, save);
    QFETCH(int, starts);
    Harness h;
    h.vpn.Set(testing::offState());
    h.window->refresh();
    answerPrompt({"vpn.example.org", "38443"}, save);
    h.window->configureServer();
    QCOMPARE(int(h.vpn.starts.size()), starts);
    if (starts == 0) return;
    QCOMPARE(h.vpn.starts[0].Address, std::string("vpn.example.org:38443"));
    QCOMPARE(h.vpn.starts[0].Name, std::string("lab-pc"));
  }

  // A stored file that cannot be read is no reason to forget what the window knew: name, server
  // and language stay until the file can be read again.
  void anUnreadableFileLeavesTheProfile_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("another writer") << int(kAnotherWriter);
    QTest::newRow("new address") << int(kNewAddress);
    QTest::newRow("settings opened") << int(kSettingsOpened);
    QTest::newRow("new IP prepared") << int(kNewIPPrepared);
  }

  void anUnreadableFileLeavesTheProfile() {
    QFETCH(int, way);
    // vpn is declared before the harness, so the window that points to it is destroyed first.
    Renewing vpn;
    Harness h;
    h.parts.vpn = &vpn;
    vpn.Set(testing::onlineState());
    // The window is rebuilt so that it uses the Renewing controller in place of the harness's own.
    h.window = std::make_unique<MainWindow>(h.parts, settings::ReadPreferences().preferences);
    rereadIn(h, vpn, way);
    // The file really is unreadable now, yet name, server, language, the name label and the
    // English menu all stay as they were.
    QVERIFY(settings::ReadPreferences().error);
    QCOMPARE(h.window->profile().Name, std::string("lab-pc"));
    QCOMPARE(h.window->profile().Address, std::string("vpn.example.net:7443"));
    QCOMPARE(h.window->profile().Language, std::string("en"));
    QCOMPARE(h.window->findChild<QLabel*>("name")->text(), QString("lab-pc"));
    QCOMPARE(h.window->popup(1).actions()[0]->text(), QString("Create network…"));
  }

  void newIPAfterItsConfirmation() {
    // NewIP blocks on release, so the window can be checked while the request is still pending.
    struct Renewer : FakeController, NewIPController {
      core::Error NewIP() override {
        ++calls;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {};
      }
      std::atomic<int> calls{0};
      std::atomic<bool> release{false};
    } vpn;
    Harness h;
    h.parts.vpn = &vpn;
    vpn.Set(testing::onlineState());
    h.window = std::make_unique<MainWindow>(h.parts, settings::ReadPreferences().preferences);
    h.window->show();
    whenModal([](QWidget* dialog) {
      whenModal([](QWidget* box) {
        auto* question = qobject_cast<QMessageBox*>(box);
        // The confirmation's default button is No, so pressing Enter does not start a new IP.
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::No));
        question->button(QMessageBox::Yes)->click();
      });
      dialog->findChild<QPushButton*>("newIP")->click();
    });
    h.window->command(kSettings);
    QTRY_COMPARE(vpn.calls.load(), 1);
    h.window->refresh();
    // Until the request finishes, the status reads "Preparing a new IP…", and the power command is
    // ignored.
    QCOMPARE(h.window->findChild<QLabel*>("status")->text(), QString("Preparing a new IP…"));
    h.window->command(kPower);  // ignored while the request is pending
    QCOMPARE(vpn.stops, 0);
    vpn.release = true;
    // Once NewIP returns, finishNewIP stops reporting a pending request, and one box says the
    // computer is ready.
    QTRY_VERIFY(!h.window->finishNewIP());
    QTRY_COMPARE(messageBoxes().size(), std::size_t(1));
    QVERIFY(messageBoxes()[0]->text().startsWith("This computer is ready for a new IP"));
  }

 private:
  // Created in init and reset in cleanup, so the folder lives exactly as long as one test
  // function.
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace velmor::winui

// QTEST_MAIN creates the application object and runs the private slots. The moc file supplies the
// meta-object code for the Q_OBJECT class defined in this file.
QTEST_MAIN(velmor::winui::CommandsTest)
#include "commands_test.moc"
