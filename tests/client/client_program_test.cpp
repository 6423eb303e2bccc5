// The real client program on a real X server with a real tray host, against the real agent and
// coordinator of the namespace fixture: what a user sees when starting it, closing it to the
// tray, starting it again, killing it, and while an update installs.
#include <signal.h>

#include <QColor>
#include <fstream>

#include "core/json.h"
#include "settings/preferences.h"
#include "desktop_session.h"
#include "uiguard/monitor.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

// Where the window shows what: the power disc beside its symbol, and a point low in the window
// that is the tree's panel colour while the tree is shown and the background otherwise.
constexpr int kDiscX = 26, kDiscY = 105;
constexpr int kTreeX = 180, kTreeY = 460;
// The close button of the title band, in a window of the initial width.
constexpr int kCloseX = 337, kCloseY = 15;
const QColor kPowerOn(136, 0, 163);
const QColor kPowerOff(188, 171, 186);
const QColor kPanel(41, 35, 49);

class ClientProgram : public VirtualLanTest {
 protected:
  void SetUp() override {
    if (auto why = missingDesktopPrerequisite(); !why.empty()) GTEST_SKIP() << why;
    VirtualLanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    desktop_ = std::make_unique<Desktop>(lan_->scratch() + "/desktop");
    ASSERT_TRUE(succeeded(desktop_->startX()));
    ASSERT_TRUE(succeeded(desktop_->startTrayHost()));
  }
  void TearDown() override {
    if (HasFailure() && desktop_) std::cerr << "UI log:\n" << desktop_->uiLog();
    desktop_.reset();
    VirtualLanTest::TearDown();
  }

  // An agent online, and the client started by the user, its window found.
  AgentNode& startWithClient(const std::vector<std::string>& args = {}) {
    auto nodes = startAgents({"alpha"});
    EXPECT_TRUE(succeeded(nodes));
    AgentNode& a = *(*nodes)[0];
    auto r = desktop_->runClient(a, args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(succeeded(desktop_->waitLog("interface started")));
    return a;
  }

  std::string window() {
    auto w = desktop_->waitWindow();
    EXPECT_TRUE(succeeded(w));
    return w ? *w : std::string();
  }

  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  std::unique_ptr<Desktop> desktop_;
};

settings::Preferences storedPreferences(const AgentNode& node) {
  settings::Preferences p;
  (void)core::json::DecodeFirst(readText(node.deviceDir() + "/preferences.json"), p);
  return p;
}

TEST_F(ClientProgram, ShowsTheAgentsStateAndSurvivesItsRestart) {
  AgentNode& a = startWithClient();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(succeeded(createNetwork(a, "lab", "desktop-pw-1")));
  auto online = a.waitOnline();
  ASSERT_TRUE(succeeded(online));
  const std::string w = window();
  ASSERT_TRUE(succeeded(desktop_->waitViewable(w, true)));
  EXPECT_TRUE(succeeded(desktop_->waitPixel(w, kDiscX, kDiscY, kPowerOn)));
  EXPECT_TRUE(succeeded(desktop_->waitPixel(w, kTreeX, kTreeY, kPanel)));
  // The window stored the address it was shown, as the user's last known one.
  for (int i = 0; i < 100 && storedPreferences(a).LastIP != online->Self.IP; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(storedPreferences(a).LastIP, online->Self.IP);

  const pid_t windowPid = desktop_->lastWindowPid();
  ASSERT_TRUE(succeeded(a.stop()));
  EXPECT_TRUE(succeeded(desktop_->waitPixel(w, kDiscX, kDiscY, kPowerOff)));
  ASSERT_TRUE(succeeded(a.start()));
  ASSERT_TRUE(succeeded(a.waitOnline()));
  EXPECT_TRUE(succeeded(desktop_->waitPixel(w, kDiscX, kDiscY, kPowerOn)));
  EXPECT_TRUE(alive(windowPid));
  EXPECT_EQ(desktop_->countLog("interface launched"), 1u);
}

TEST_F(ClientProgram, ASecondStartShowsTheWindowHiddenInTheTray) {
  AgentNode& a = startWithClient();
  ASSERT_FALSE(HasFailure());
  const std::string w = window();
  ASSERT_TRUE(succeeded(desktop_->waitViewable(w, true)));
  auto icon = desktop_->waitTrayIcon();
  ASSERT_TRUE(succeeded(icon));
  ASSERT_TRUE(succeeded(desktop_->click(w, kCloseX, kCloseY)));
  ASSERT_TRUE(succeeded(desktop_->waitViewable(w, false)));

  auto again = desktop_->runClient(a);
  EXPECT_EQ(again.status, 0) << again.describe();
  EXPECT_TRUE(succeeded(desktop_->waitViewable(w, true)));
  EXPECT_TRUE(succeeded(desktop_->waitLog("supervisor launched", 2)));
  EXPECT_EQ(desktop_->countLog("interface launched"), 1u) << "no second window process";

  // Back to the tray, and out again by a click on the icon.
  ASSERT_TRUE(succeeded(desktop_->click(w, kCloseX, kCloseY)));
  ASSERT_TRUE(succeeded(desktop_->waitViewable(w, false)));
  ASSERT_TRUE(succeeded(desktop_->click(*icon, 11, 11)));
  EXPECT_TRUE(succeeded(desktop_->waitViewable(w, true)));
}

TEST_F(ClientProgram, StartsInTheTrayAndNoticesTheTrayGoingAndComing) {
  startWithClient({"--tray"});
  ASSERT_FALSE(HasFailure());
  auto icon = desktop_->waitTrayIcon();
  ASSERT_TRUE(succeeded(icon));
  EXPECT_EQ(desktop_->countLog("tray icon added/restored"), 1u);
  EXPECT_EQ(desktop_->visibleWindows(), 0u) << "started hidden in the tray";
  ASSERT_TRUE(succeeded(desktop_->click(*icon, 11, 11)));
  const std::string w = window();
  EXPECT_TRUE(succeeded(desktop_->waitViewable(w, true)));
  // The tray is looked for every 30 s: the loss and the return show in the log by then.
  desktop_->stopTrayHost();
  EXPECT_TRUE(succeeded(desktop_->waitLog("tray unavailable; retry scheduled", 1, 60s)));
  ASSERT_TRUE(succeeded(desktop_->startTrayHost()));
  EXPECT_TRUE(succeeded(desktop_->waitLog("tray icon added/restored", 2, 60s)));
  EXPECT_TRUE(succeeded(desktop_->waitTrayIcon()));
}

TEST_F(ClientProgram, TheSupervisorRestartsAKilledWindowAndGivesUpAtTheThird) {
  AgentNode& a = startWithClient();
  ASSERT_FALSE(HasFailure());
  // A crash first (its report goes to the crash log), then a kill from outside.
  const int endings[] = {SIGSEGV, SIGKILL};
  for (std::size_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(::kill(desktop_->lastWindowPid(), endings[round - 1]), 0);
    ASSERT_TRUE(succeeded(desktop_->waitLog("interface launched", round + 1)));
    ASSERT_TRUE(succeeded(desktop_->waitLog("interface started", round + 1)));
  }
  EXPECT_EQ(desktop_->countLog("code=0x0000008b expected=false update=false"), 1u);
  EXPECT_EQ(desktop_->countLog("code=0x00000089 expected=false update=false"), 1u);
  EXPECT_NE(desktop_->crashLog().find("fatal signal: SEGV"), std::string::npos)
      << desktop_->crashLog();
  EXPECT_EQ(desktop_->countLog("independent=true tray=true"), 2u) << "restarted in the tray";
  const pid_t last = desktop_->lastWindowPid();
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  EXPECT_TRUE(succeeded(desktop_->waitLog(uiguard::ErrRepeatedlyTerminated().text())));
  EXPECT_TRUE(succeeded(desktop_->waitLog("interface supervisor stopped")));
  EXPECT_EQ(desktop_->countLog("interface launched"), 3u);
  // The VPN does not depend on the desktop program.
  auto s = a.state();
  ASSERT_TRUE(succeeded(s));
  EXPECT_TRUE(s->Connected);
}

TEST_F(ClientProgram, AnUpdateClosesTheWindowAndTheSupervisor) {
  AgentNode& a = startWithClient();
  ASSERT_FALSE(HasFailure());
  const pid_t windowPid = desktop_->lastWindowPid();
  std::ofstream(a.deviceDir() + "/updating") << "";
  EXPECT_TRUE(succeeded(desktop_->waitLog("interface supervisor stopped")));
  EXPECT_TRUE(succeeded(desktop_->waitLog("interface stopped")));
  EXPECT_EQ(desktop_->countLog("interface closing for update"), 1u);
  EXPECT_EQ(desktop_->countLog("interface failed"), 0u);
  for (int i = 0; i < 100 && alive(windowPid); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(windowPid));
}

TEST_F(ClientProgram, TheSessionEndingIsAnExpectedExit) {
  startWithClient();
  ASSERT_FALSE(HasFailure());
  const pid_t windowPid = desktop_->lastWindowPid();
  ASSERT_EQ(::kill(windowPid, SIGTERM), 0);
  EXPECT_TRUE(succeeded(desktop_->waitLog("interface supervisor stopped")));
  EXPECT_EQ(desktop_->countLog("Windows session ending"), 1u);
  EXPECT_EQ(desktop_->countLog("code=0x00000000 expected=true update=false"), 1u);
  EXPECT_EQ(desktop_->countLog("interface launched"), 1u) << "not restarted";
}

}  // namespace
}  // namespace velmor::integration
