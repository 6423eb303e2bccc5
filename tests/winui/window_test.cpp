// The main window as a user meets it, on Qt's offscreen platform: each test hands the real
// window a state through its controller and reads what the window shows.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/remote.h"
#include "agent/remote_endpoint.h"
#include "core/context.h"
#include "settings/preferences.h"
#include "fake_control_server.h"
#include "fake_controller.h"
#include "localize/language.h"
#include "sample_states.h"
#include "updater/version.h"
#include "winui/app_icon.h"
#include "winui/buttons.h"
#include "winui/commands.h"
#include "winui/geometry.h"
#include "winui/main_window.h"
#include "winui/show_existing.h"
#include "winui/view_text.h"

// Registers desktop::State with Qt's meta-type system, so QTest data columns and QFETCH can carry
// whole states.
Q_DECLARE_METATYPE(velmor::desktop::State)

namespace velmor::winui {
namespace {

using testing::FakeController;

// A scratch ProgramData, LOCALAPPDATA and session directory for one test.
class Scratch {
 public:
  // The environment is set before any window or preferences call, so every path the code under
  // test derives lands inside this directory.
  Scratch() {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/velmor-winui-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/run");
    // The runtime directory is made owner-only, the permission Qt expects of XDG_RUNTIME_DIR.
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    ::setenv("ProgramData", dir_.c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_ + "/local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    // Failure to remove is ignored through the error_code overload, so teardown never throws.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string log() const {
    // A missing log leaves the stream failed and yields an empty string.
    std::ifstream in(dir_ + "/local/Velmor/ui.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string dir_;
};

// The window with a fake controller, real preferences under a scratch ProgramData and a log the
// test reads.
struct Harness {
  // The default argument is evaluated at each construction, so a profile stored by storeLanguage
  // just before is the one the window gets.
  explicit Harness(settings::Preferences profile = storedProfile()) {
    parts.vpn = &vpn;
    parts.language = &language;
    // These callbacks capture this, so the Harness must outlive the window. The member order below
    // ensures that.
    parts.updating = [this] { return updating; };
    parts.event = [this](std::string_view line) { events.emplace_back(line); };
    parts.onExpectedExit = [this] { ++expectedExits; };
    parts.preferencesPath = settings::prefPath();
    // The language is set before the window is built, so its first texts are already translated.
    language.Set(localize::Language(profile.Language));
    window = std::make_unique<MainWindow>(parts, profile);
    window->show();
  }

  static settings::Preferences storedProfile() { return settings::ReadPreferences().preferences; }

  // The label is looked up by object name, so a test reads exactly the widget the window named.
  QString text(const char* name) const { return window->findChild<QLabel*>(name)->text(); }
  QWidget* widget(const char* name) const { return window->findChild<QWidget*>(name); }
  void show(desktop::State s) {
    // The fake only holds the state. refresh makes the window pull it through State(), as a real
    // poll would.
    vpn.Set(std::move(s));
    window->refresh();
  }
  // Flattens the tree into network rows followed by their members indented by two spaces, so a
  // whole tree compares as one QStringList.
  QStringList rows() const {
    QStringList out;
    auto& tree = window->tree();
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
      auto* net = tree.topLevelItem(i);
      out << net->text(0);
      for (int j = 0; j < net->childCount(); ++j) out << "  " + net->child(j)->text(0);
    }
    return out;
  }

  // Members are destroyed in reverse order, so window goes first while vpn, language and parts,
  // which it points into, are still alive.
  FakeController vpn;
  CurrentLanguage language;
  WindowParts parts;
  bool updating = false;
  std::vector<std::string> events;
  int expectedExits = 0;
  std::unique_ptr<MainWindow> window;
};

// The service's control client polling beside the window, as in the program.
struct Polling {
  // remote precedes controller, which refers to it, and ctx precedes poller, whose thread starts
  // during member initialisation and reads ctx at once.
  agent::Remote remote;
  RemoteController controller{remote};
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread poller{[this] { remote.Poll(ctx); }};

  // Cancelling first lets Poll return so join does not block. Both happen in the body, before
  // remote and ctx are destroyed.
  ~Polling() {
    ctx.Cancel();
    poller.join();
  }
};

void storeLanguage(const std::string& language) {
  // Name and Address are stored as well, because header and power tests expect "lab-pc" and
  // "vpn.example.net:7443" from the profile.
  auto saved = settings::UpdatePreferences([&](settings::Preferences& p) {
    p.Language = language;
    p.Name = "lab-pc";
    p.Address = "vpn.example.net:7443";
    return core::Error{};
  });
  QVERIFY2(!saved.error, saved.error.text().c_str());
}

std::vector<QMessageBox*> messageBoxes() {
  std::vector<QMessageBox*> out;
  // Only visible boxes count, so a box closed earlier in a test is not counted again.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
      out.push_back(box);
  }
  return out;
}

void closeMessageBoxes() {
  for (QMessageBox* box : messageBoxes()) box->close();
  // Processing events lets the closes take effect before the next test starts.
  QApplication::processEvents();
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test gets a fresh scratch directory, so preferences written by one test never reach
  // another.
  void init() { scratch_ = std::make_unique<Scratch>(); }
  void cleanup() {
    // Boxes are closed before the scratch goes, so no leftover dialog outlives its test.
    closeMessageBoxes();
    scratch_.reset();
  }

  // ---- the header, the status line and the footer ----------------------------------------

  void header_data() {
    QTest::addColumn<desktop::State>("state");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("footer");
    QTest::addColumn<bool>("actionsEnabled");

    desktop::State failing;
    failing.Busy = true;
    failing.Status = "Ошибка: Срок действия сертификата истёк";
    desktop::State reconnecting;
    reconnecting.Busy = true;
    reconnecting.Status = "Переподключение через 15 сек…";
    desktop::State serviceDown;
    serviceDown.Status =
        "Служба Velmor не запущена. Переустановите клиент или запустите службу VelmorClient.";

    // While not connected, the footer shows the server address from the stored profile instead of
    // counts and traffic, and the ip label stays empty.
    const QString address = "vpn.example.net:7443";
    // Create and Join are enabled only in the online rows. Off, connecting, reconnecting,
    // service-down and error rows all expect them disabled.
    QTest::newRow("off ru") << testing::offState() << "ru"
                            << "Выключено"
                            << "" << address << false;
    QTest::newRow("off en") << testing::offState() << "en"
                            << "Off"
                            << "" << address << false;
    QTest::newRow("off hy") << testing::offState() << "hy"
                            << "Անջատված է"
                            << "" << address << false;
    QTest::newRow("connecting en") << testing::connectingState() << "en"
                                   << "Connecting…"
                                   << "" << address << false;
    // The service sends its status in Russian, and the window translates it by key, with the
    // number carried into the English text.
    QTest::newRow("reconnecting en") << reconnecting << "en"
                                     << "Reconnecting in 15 seconds…"
                                     << "" << address << false;
    QTest::newRow("service down en")
        << serviceDown << "en"
        << "Velmor service is not running. Reinstall the client or start the VelmorClient "
           "service."
        << "" << address << false;
    // The status line is the same in every language because it is built from transport and peer
    // counts, not translated text.
    QTest::newRow("online ru") << testing::onlineState() << "ru"
                               << "UDP · P2P: 3 · Internet: 1"
                               << "10.204.0.10"
                               << "Сети: 2   ↑ 1.5 КБ   ↓ 1024.1 КБ" << true;
    QTest::newRow("online en") << testing::onlineState() << "en"
                               << "UDP · P2P: 3 · Internet: 1"
                               << "10.204.0.10"
                               << "Networks: 2   ↑ 1.5 KB   ↓ 1024.1 KB" << true;
    QTest::newRow("online hy") << testing::onlineState() << "hy"
                               << "UDP · P2P: 3 · Internet: 1"
                               << "10.204.0.10"
                               << "Ցանցեր՝ 2   ↑ 1.5 ԿԲ   ↓ 1024.1 ԿԲ" << true;
    QTest::newRow("error en") << failing << "en"
                              << "Error: Certificate has expired"
                              << "" << address << false;
  }

  void header() {
    QFETCH(desktop::State, state);
    QFETCH(QString, language);
    QFETCH(QString, status);
    QFETCH(QString, ip);
    QFETCH(QString, footer);
    QFETCH(bool, actionsEnabled);
    // The language must be stored before the Harness is built, since its default profile is read
    // from the preferences file.
    storeLanguage(language.toStdString());
    Harness h;
    h.show(state);
    QCOMPARE(h.text("status"), status);
    QCOMPARE(h.text("ip"), ip);
    QCOMPARE(h.text("footer"), footer);
    QCOMPARE(h.text("name"), QString("lab-pc"));
    QCOMPARE(h.widget("create")->isEnabled(), actionsEnabled);
    QCOMPARE(h.widget("join")->isEnabled(), actionsEnabled);
    // The power button's look follows Connected alone, so connecting and reconnecting states,
    // which are Busy, still show it off.
    QCOMPARE(static_cast<PowerButton*>(h.widget("power"))->connected(), state.Connected);
  }

  void unknownKeysStayAsTheyAre() {
    storeLanguage("en");
    Harness h;
    desktop::State s;
    s.Status = "Ошибка: что-то новое";
    h.show(s);
    // A known prefix is translated, while the unrecognised rest of the message is kept as the
    // service sent it.
    QCOMPARE(h.text("status"), QString("Error: что-то новое"));
  }

  // ---- the empty state and the tree ------------------------------------------------------

  void noNetworksShowsTheHint() {
    storeLanguage("en");
    Harness h;
    desktop::State s = testing::onlineState();
    // Online but with no networks: the tree gives way to the hint, and Create stays usable.
    s.Networks.clear();
    h.show(s);
    QVERIFY(h.widget("tree")->isHidden());
    QVERIFY(!h.widget("hint")->isHidden());
    QCOMPARE(h.text("hint"),
             QString("To connect with other computers, create a network or join an existing one."));
    QVERIFY(h.widget("create")->isEnabled());
    h.show(testing::onlineState());
    QVERIFY(!h.widget("tree")->isHidden());
    QVERIFY(h.widget("hint")->isHidden());
    // Once networks exist, the empty-state Create button is hidden rather than disabled.
    QVERIFY(h.widget("create")->isHidden());
  }

  void treeRows_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("ru") << "ru"
                        << QStringList{
                               "Дом  (4/5)",
                               "  lab-pc   10.204.0.10  [владелец]  (вы)",
                               "  nas  [Local · 1мс]   10.204.0.11  [админ]",
                               "  laptop  [P2P · 23мс]   10.204.0.12",
                               "  office  [Internet · —]   10.204.0.13",
                               "  tablet   10.204.0.14",
                               "Lab  (2/3)",
                               "  router  [Local · GRE · 2мс]   10.204.1.1  [владелец]",
                               "  lab-pc   10.204.0.10  [админ]  (вы)",
                               "  printer   10.204.1.3",
                           };
    // Network names come from the service and stay untranslated in every language. Only role tags,
    // "(you)" and the latency unit change.
    QTest::newRow("en") << "en"
                        << QStringList{
                               "Дом  (4/5)",
                               "  lab-pc   10.204.0.10  [owner]  (you)",
                               "  nas  [Local · 1ms]   10.204.0.11  [admin]",
                               "  laptop  [P2P · 23ms]   10.204.0.12",
                               "  office  [Internet · —]   10.204.0.13",
                               "  tablet   10.204.0.14",
                               "Lab  (2/3)",
                               "  router  [Local · GRE · 2ms]   10.204.1.1  [owner]",
                               "  lab-pc   10.204.0.10  [admin]  (you)",
                               "  printer   10.204.1.3",
                           };
  }

  void treeRows() {
    QFETCH(QString, language);
    QFETCH(QStringList, rows);
    storeLanguage(language.toStdString());
    Harness h;
    h.show(testing::onlineState());
    QCOMPARE(h.rows(), rows);
    auto& tree = h.window->tree();
    // Child 4 is tablet, offline, and child 1 is nas, online. Their signal icons are drawn at 18
    // by 16 and sampled at fixed pixels.
    const QImage offline = tree.topLevelItem(0)->child(4)->icon(0).pixmap(18, 16).toImage();
    const QImage online = tree.topLevelItem(0)->child(1)->icon(0).pixmap(18, 16).toImage();
    // The tallest bar (x 13..14, y 2..13) in the signal colours; the network row has none.
    QCOMPARE(offline.pixelColor(13, 5), QColor(128, 128, 128));
    QCOMPARE(online.pixelColor(13, 5), QColor(53, 218, 84));
    // The icon's corner is transparent, so the icon is drawn onto a clear background.
    QCOMPARE(online.pixelColor(0, 0).alpha(), 0);
    const QImage network = tree.topLevelItem(0)->icon(0).pixmap(18, 16).toImage();
    QCOMPARE(network.pixelColor(13, 5).alpha(), 0);
    const Node* n = tree.nodeOf(tree.topLevelItem(1)->child(0));
    QVERIFY(n != nullptr);
    // A member row maps to its network ID, device ID, IP, role in that network and name.
    QCOMPARE(*n, (Node{"net-lab", std::string(64, 'f'), "10.204.1.1", "owner", "router"}));
    // A network row maps to its ID, an empty device ID and IP, the user's role in it and its name.
    QCOMPARE(*tree.nodeOf(tree.topLevelItem(1)), (Node{"net-lab", "", "", "admin", "Lab"}));
  }

  void collapsedStaysCollapsedNewIsExpanded() {
    Harness h;
    desktop::State s = testing::onlineState();
    h.show(s);
    auto& tree = h.window->tree();
    QVERIFY(tree.topLevelItem(0)->isExpanded());
    tree.topLevelItem(0)->setExpanded(false);
    // A member changes its latency: the tree is rebuilt, the user's collapse kept.
    s.Networks[0].Devices[2].LatencyMS = 24;
    protocol::NetworkInfo joined;
    joined.ID = "net-new";
    joined.Name = "New";
    joined.Count = 1;
    joined.Devices = {
        testing::member(testing::kSelfID, "lab-pc", "10.204.0.10", "", true, "", std::nullopt)};
    // Inserting at the front shifts Home to index 1. Home stays collapsed there, so expansion is
    // kept per network, not per position, and only unseen networks open expanded.
    s.Networks.insert(s.Networks.begin(), joined);
    h.show(s);
    QCOMPARE(tree.topLevelItemCount(), 3);
    QCOMPARE(tree.topLevelItem(0)->text(0), QString("New  (1/1)"));
    QVERIFY(tree.topLevelItem(0)->isExpanded());
    QVERIFY(!tree.topLevelItem(1)->isExpanded());
    QVERIFY(tree.topLevelItem(2)->isExpanded());
    QVERIFY(tree.topLevelItem(1)->child(2)->text(0).contains("24"));
  }

  void selectionSurvivesRowsAddedBefore() {
    Harness h;
    desktop::State s = testing::onlineState();
    h.show(s);
    auto& tree = h.window->tree();
    // Printer sits at child 2 of Lab, and inserting new-pc at the front moves it to child 3.
    tree.setCurrentItem(tree.topLevelItem(1)->child(2));
    QCOMPARE(tree.selectedNode().Name, std::string("printer"));
    s.Networks[1].Devices.insert(
        s.Networks[1].Devices.begin(),
        testing::member(std::string(64, '9'), "new-pc", "10.204.1.9", "", true, "P2P", 3));
    h.show(s);
    QCOMPARE(tree.selectedNode().Name, std::string("printer"));
    // The current item is re-found by node identity after the rebuild, not kept by row index.
    QCOMPARE(tree.currentItem(), tree.topLevelItem(1)->child(3));
    // A selected network row stays selected too.
    tree.setCurrentItem(tree.topLevelItem(0));
    s.Networks[0].Name = "Дом 2";
    h.show(s);
    QCOMPARE(tree.selectedNode().NetworkID, std::string("net-home"));
    // Renaming a network keeps its row selected, so network selection is matched by network ID,
    // not by text.
    QCOMPARE(tree.currentItem()->text(0), QString("Дом 2  (4/5)"));
  }

  void sameSnapshotDoesNotRebuild() {
    Harness h;
    h.show(testing::onlineState());
    auto& tree = h.window->tree();
    QTreeWidgetItem* first = tree.topLevelItem(0);
    h.window->refresh();
    // The item pointer is unchanged: refreshing with the same state leaves the tree's items in
    // place.
    QCOMPARE(tree.topLevelItem(0), first);
    // A fresh but equal state keeps the items too, so the comparison is by content, not by
    // snapshot pointer.
    h.show(testing::onlineState());  // a new snapshot, equal networks
    QCOMPARE(tree.topLevelItem(0), first);
  }

  // The About box names the release this build is, the one its updater compares offers with.
  void aboutNamesTheReleaseTheUpdaterComparesWith() {
    storeLanguage("en");
    Harness h;
    h.window->command(kAbout);
    auto boxes = messageBoxes();
    QCOMPARE(boxes.size(), std::size_t(1));
    // Only the first line of the About text is compared, since that line names the build.
    const QString first = boxes[0]->text().section('\n', 0, 0);
    QCOMPARE(first, QString::fromStdString("Velmor VPN " + std::string(updater::ownVersion())));
  }

  // ---- notices -----------------------------------------------------------------------------

  void errorNoticesShownOnceEach() {
    storeLanguage("en");
    Harness h;
    desktop::State s = testing::onlineState();
    // A notice that is not an error raises no box, even though its ID is new.
    s.NoticeID = 1;
    s.Notice = "Сеть создана";
    h.show(s);
    QVERIFY(messageBoxes().empty());
    s.NoticeID = 2;
    s.Notice = "Ошибка: Неверный пароль сети";
    h.show(s);
    auto boxes = messageBoxes();
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0]->windowTitle(), QString("Velmor"));
    QCOMPARE(boxes[0]->text(), QString("Error: Incorrect network password"));
    // The same NoticeID again, by show or by plain refresh, must not open a second box.
    h.show(s);
    h.window->refresh();
    QCOMPARE(messageBoxes().size(), std::size_t(1));
  }

  // The service keeps its last notice; a window that starts, or gets the service back after
  // losing it, meets that notice as old news and shows only what comes while it watches.
  void onlyANoticeThatComesWhileTheWindowWatchesIsShown() {
    storeLanguage("en");
    std::mutex mu;
    desktop::State service = testing::onlineState();
    service.NoticeID = 7;
    service.Notice = "Ошибка: Неверный пароль сети";
    // The server answers on its own thread, so the state it sends is read under mu, the same lock
    // the test takes to change it.
    agent::testing::FakeControlServer server([&](const agent::testing::ReceivedCall&) {
      std::lock_guard lock(mu);
      return agent::testing::JsonAnswer({service, ""});
    });
    auto serviceUp = [&] {
      // Writing the endpoint file is what makes the service look up to the client. Removing it
      // later makes the service look down.
      server.WriteEndpoint(agent::endpointFilePath(), agent::testing::TestToken());
    };
    serviceUp();
    Polling polling;
    Harness h;
    // The Harness window was built with the fake controller, so a new window is made over the
    // polling controller, keeping the profile the first window read.
    h.parts.vpn = &polling.controller;
    h.window = std::make_unique<MainWindow>(h.parts, h.window->profile());
    const QString online = "UDP · P2P: 3 · Internet: 1";
    const QString down =
        QString::fromStdString(h.language.tr(agent::ErrServiceNotRunning().text()));
    // Each poll of qWaitFor refreshes the window, because the window pulls state only on refresh.
    auto statusBecomes = [&](const QString& status) {
      return QTest::qWaitFor([&] {
        h.window->refresh();
        return h.text("status") == status;
      });
    };
    QVERIFY(statusBecomes(online));
    // The service already held notice 7 when the window first met it, so it is taken as old and no
    // box opens.
    QVERIFY(messageBoxes().empty());
    // The service restarts: its count begins again, with a notice from before the window could
    // ask it again.
    std::filesystem::remove(agent::endpointFilePath());
    QVERIFY(statusBecomes(down));
    {
      std::lock_guard lock(mu);
      // The restarted service reports notice 2, lower than 7. Losing the service must reset what
      // the window has seen, or the next notice would be judged only by size.
      service.NoticeID = 2;
    }
    serviceUp();
    QVERIFY(statusBecomes(online));
    QVERIFY(messageBoxes().empty());
    {
      std::lock_guard lock(mu);
      // Notice 3 arrives while the window watches the same service run, so exactly one box opens.
      service.NoticeID = 3;
    }
    QVERIFY(QTest::qWaitFor([&] {
      h.window->refresh();
      return !messageBoxes().empty();
    }));
    QCOMPARE(messageBoxes().size(), std::size_t(1));
    QCOMPARE(messageBoxes()[0]->text(), QString("Error: Incorrect network password"));
  }

  // ---- the preferences file ----------------------------------------------------------------

  void newAddressIsStoredAsLastIP() {
    storeLanguage("en");
    Harness h;
    h.show(testing::onlineState());
    // Showing a state with an address writes it to the preferences as LastIP and keeps the stored
    // language.
    QCOMPARE(settings::ReadPreferences().preferences.LastIP, std::string("10.204.0.10"));
    QCOMPARE(settings::ReadPreferences().preferences.Language, std::string("en"));
    // A state without an address keeps the last one on show.
    h.show(testing::offState());
    // The off state has no Self address, yet the label keeps the last one shown.
    QCOMPARE(h.text("ip"), QString("10.204.0.10"));
  }

  void anotherWritersLanguageAndNameShowAtTheNextRefresh() {
    storeLanguage("ru");
    Harness h;
    h.show(testing::onlineState());
    QCOMPARE(h.text("footer"), QString("Сети: 2   ↑ 1.5 КБ   ↓ 1024.1 КБ"));
    // Another process writes the file; its time must differ from the one this window saw.
    QTest::qWait(20);
    auto saved = settings::UpdatePreferences([](settings::Preferences& p) {
      p.Language = "en";
      p.Name = "renamed-pc";
      return core::Error{};
    });
    QVERIFY(!saved.error);
    std::filesystem::last_write_time(
        settings::prefPath(),
        std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1));
    h.window->refresh();
    QCOMPARE(h.text("name"), QString("renamed-pc"));
    QCOMPARE(h.text("footer"), QString("Networks: 2   ↑ 1.5 KB   ↓ 1024.1 KB"));
    // The hint is hidden while networks exist, yet its text is retranslated too. The menu entry
    // and the role tag in the tree follow the new language as well.
    QCOMPARE(h.text("hint"),
             QString("To connect with other computers, create a network or join an existing one."));
    QCOMPARE(h.window->popup(0).actions().at(0)->text(), QString("Turn on / off"));
    QCOMPARE(h.rows().at(1), QString("  lab-pc   10.204.0.10  [owner]  (you)"));
  }

  // ---- closing -----------------------------------------------------------------------------

  void anUpdateClosesTheWindowAsExpected() {
    Harness h;
    h.show(testing::offState());
    QCOMPARE(h.expectedExits, 0);
    // The updating callback is polled on refresh. Once it returns true, the window closes, counts
    // an expected exit and logs the reason.
    h.updating = true;
    h.window->refresh();
    QVERIFY(h.window->closing());
    QCOMPARE(h.expectedExits, 1);
    QCOMPARE(h.events.back(), std::string("interface closing for update"));
    QVERIFY(h.window->isHidden());
  }

  void anUpdateAlreadyRunningClosesTheNewWindowAtOnce() {
    Harness h;
    h.updating = true;
    // A window built while an update already runs is closing from construction. startUp must then
    // keep it hidden, and the exit is counted once.
    h.window = std::make_unique<MainWindow>(h.parts, h.window->profile());
    QVERIFY(h.window->closing());
    h.window->startUp(false);
    QVERIFY(!h.window->isVisible());
    QCOMPARE(h.expectedExits, 1);
  }

  void closingWithoutATrayMinimizes() {
    Harness h;
    // Closing a window without a tray minimises it instead of ending it, so no expected exit is
    // recorded.
    h.window->startUp(true);  // asked for the tray, but offscreen has none: shown anyway
    QVERIFY(h.window->isVisible());
    QVERIFY(!h.window->tray().present());
    h.window->close();
    QVERIFY(!h.window->closing());
    QVERIFY(h.window->isMinimized());
    QCOMPARE(h.expectedExits, 0);
  }

  void closeManagementIsAnExpectedExit() {
    Harness h;
    // Closing management ends the window on purpose, so it counts as an expected exit with its own
    // log line.
    h.window->command(kCloseManagement);
    QVERIFY(h.window->closing());
    QCOMPARE(h.expectedExits, 1);
    QCOMPARE(h.events.back(), std::string("user closed management"));
  }

  // ---- commands ----------------------------------------------------------------------------

  void powerStopsWhileBusyAndStartsOtherwise() {
    storeLanguage("en");
    Harness h;
    h.show(testing::connectingState());
    // A Busy state, even one not yet connected, makes power call Stop rather than Start.
    h.window->command(kPower);
    QCOMPARE(h.vpn.stops, 1);
    QVERIFY(h.vpn.starts.empty());
    h.show(testing::offState());
    // The Start error comes in Russian, and the status label shows its translation.
    h.vpn.startError = core::Error::New("Подключение уже работает");
    h.window->command(kPower);
    QCOMPARE(h.vpn.starts.size(), std::size_t(1));
    // Start receives the name and address from the stored profile.
    QCOMPARE(h.vpn.starts[0].Name, std::string("lab-pc"));
    QCOMPARE(h.vpn.starts[0].Address, std::string("vpn.example.net:7443"));
    QCOMPARE(h.text("status"), QString("Already connected"));
  }

  void keyboardReachesTheButtonsAndAClickLeavesTheFocus() {
    Harness h;
    h.show(testing::onlineState());
    QApplication::setActiveWindow(h.window.get());
    h.window->setFocus();
    QSet<QString> reached;
    // Twelve Tab presses are enough to cycle through the focusable widgets, and every widget
    // focused on the way is collected.
    for (int i = 0; i < 12; ++i) {
      QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : h.window.get();
      QTest::keyClick(at, Qt::Key_Tab);
      if (QApplication::focusWidget() != nullptr)
        reached << QApplication::focusWidget()->objectName();
    }
    for (const char* name : {"minimize", "close", "power", "tree"})
      QVERIFY2(reached.contains(name), name);
    h.widget("power")->setFocus();
    QTest::keyClick(h.widget("power"), Qt::Key_Space);
    QCOMPARE(h.vpn.stops, 1);
    h.widget("tree")->setFocus();
    // A mouse click on power acts without taking focus, so the tree keeps the keyboard focus it
    // had.
    QTest::mouseClick(h.widget("power"), Qt::LeftButton);
    QCOMPARE(h.vpn.stops, 2);
    QVERIFY(h.widget("tree")->hasFocus());
  }

  void createAndJoinWaitForTheServer() {
    storeLanguage("en");
    Harness h;
    h.show(testing::connectingState());
    // Create while the server is not yet reached opens a notice instead of a dialog.
    h.window->command(kCreate);
    auto boxes = messageBoxes();
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0]->text(), QString("Wait for the server connection first."));
  }

  void menusInTheirOrder() {
    storeLanguage("en");
    Harness h;
    auto texts = [&](int i) {
      QStringList out;
      for (QAction* a : h.window->popup(i).actions()) out << a->text();
      return out;
    };
    QCOMPARE(texts(0),
             (QStringList{"Turn on / off", "Settings…", "Close window (VPN keeps running)"}));
    QCOMPARE(texts(1), (QStringList{"Create network…", "Join network…"}));
    QCOMPARE(texts(2), (QStringList{"Check for updates…", "About"}));
    QStringList tray;
    // The tray menu exists even when no tray is present, so its entries can be compared.
    for (QAction* a : h.window->tray().menu().actions()) tray << a->text();
    QCOMPARE(tray, (QStringList{"Open Velmor VPN", "Turn on / off", "Close window"}));
  }

  // ---- geometry, frame and icon ------------------------------------------------------------

  void layoutNumbers() {
    // Boxes are x, y, width and height for a 300 by 520 window. The title buttons end at the right
    // edge: close at 260 plus 34 is 294, and minimize at 224 plus 34 is 258.
    const WindowGeometry g = layoutFor(300, 520);
    QCOMPARE(g.emptyTip, (Box{16, 166, 268, 74}));
    QCOMPARE(g.hint, (Box{28, 178, 244, 54}));
    QCOMPARE(g.emptyActions, (Box{32, 320, 236, 88}));
    QCOMPARE(g.create, (Box{42, 330, 216, 30}));
    QCOMPARE(g.join, (Box{42, 368, 216, 30}));
    QCOMPARE(g.minimize, (Box{224, 1, 34, 28}));
    QCOMPARE(g.close, (Box{260, 1, 34, 28}));
    QCOMPARE(g.tree, (Box{8, 158, 284, 326}));
    QCOMPARE(g.footer, (Box{12, 492, 276, 20}));
    QCOMPARE(menuButton(1), (Box{106, 30, 98, 24}));
    // Widths are clamped to at least 1, so a window smaller than its margins never yields zero or
    // negative boxes.
    const WindowGeometry tiny = layoutFor(10, 10);
    QCOMPARE(tiny.tree.width, 1);
    QCOMPARE(tiny.hint.width, 1);
  }

  void hitZones_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<int>("zone");
    // All rows use a 360 by 520 window, with the frame edges a few pixels wide at each border.
    const int W = 360;
    QTest::newRow("top left corner") << 0 << 0 << false << int(Zone::topLeft);
    QTest::newRow("top right corner") << W - 5 << 4 << false << int(Zone::topRight);
    QTest::newRow("bottom left corner") << 4 << 515 << false << int(Zone::bottomLeft);
    QTest::newRow("bottom right corner") << W - 1 << 519 << false << int(Zone::bottomRight);
    QTest::newRow("left") << 4 << 200 << false << int(Zone::left);
    QTest::newRow("right") << W - 5 << 200 << false << int(Zone::right);
    QTest::newRow("top") << 100 << 4 << false << int(Zone::top);
    QTest::newRow("bottom") << 100 << 515 << false << int(Zone::bottom);
    QTest::newRow("caption") << 100 << 5 << false << int(Zone::caption);
    // The caption ends at x 281 and y 29. The next pixel to the right belongs to the title
    // buttons, and the next one down to the client area.
    QTest::newRow("caption end") << W - 79 << 29 << false << int(Zone::caption);
    QTest::newRow("title buttons") << W - 78 << 10 << false << int(Zone::client);
    QTest::newRow("below caption") << 100 << 30 << false << int(Zone::client);
    // A maximized window has no resize edges: the top row is caption and the corner is client.
    QTest::newRow("maximized top") << 100 << 0 << true << int(Zone::caption);
    QTest::newRow("maximized corner") << 0 << 519 << true << int(Zone::client);
  }

  void hitZones() {
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(bool, maximized);
    QFETCH(int, zone);
    QCOMPARE(int(hitZone(x, y, 360, 520, maximized)), zone);
  }

  void windowSizeAndLook() {
    Harness h;
    QCOMPARE(h.window->minimumSize(), QSize(320, 380));
    QCOMPARE(h.window->size(), QSize(360, 520));
    QVERIFY(h.window->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(h.window->windowTitle(), QString("Velmor VPN"));
    const QImage shot = h.window->grab().toImage();
    // Pixel colours are sampled from a rendered image of the window: the title band, the
    // background and the power disc, which changes colour when the state is online.
    QCOMPARE(shot.pixelColor(200, 15), QColor(41, 35, 49));     // title band
    QCOMPARE(shot.pixelColor(3, 300), QColor(43, 2, 65));       // background
    QCOMPARE(shot.pixelColor(26, 105), QColor(188, 171, 186));  // the power disc, off
    h.show(testing::onlineState());
    QCOMPARE(h.window->grab().toImage().pixelColor(26, 105), QColor(136, 0, 163));
  }

  void iconInEverySize() {
    // The application icon must offer every listed size, so small and large renderings each have
    // their own image.
    const QList<QSize> sizes = applicationIcon().availableSizes();
    for (int side : {16, 24, 32, 48, 256})
      QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));
  }

  // ---- one window per session --------------------------------------------------------------

  void showExistingRaisesTheRunningWindow() {
    // With no server listening yet, ShowExisting finds no running window and returns false.
    QVERIFY(!ShowExisting());
    Harness h;
    h.window->hide();
    ShowServer server([&] { h.window->showWindow(); });
    // Listen must return false here for the test to go on; the server must be listening before the
    // second caller asks.
    QVERIFY(!server.Listen());
    std::atomic<int> answer{-1};
    // ShowExisting runs on another thread because the request is served through the main thread's
    // event loop, which qWaitFor keeps running for up to 10 seconds.
    std::thread second([&] { answer = ShowExisting() ? 1 : 0; });
    QVERIFY(QTest::qWaitFor([&] { return answer.load() >= 0; }, 10000));
    second.join();
    QCOMPARE(answer.load(), 1);
    QVERIFY(h.window->isVisible());
  }

 private:
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace velmor::winui

// Creates the QApplication and runs every private slot of WindowTest, with init and cleanup around
// each.
QTEST_MAIN(velmor::winui::WindowTest)
#include "window_test.moc"
