// The window's commands as a user gives them: the real client program on a real X server (one
// per computer), driven with the mouse and the keyboard through xdotool, against the real agents
// and coordinator of the namespace fixture. Every change made from one computer's window is
// checked where it must show: in the other computer's agent, as `velmorctl status` reads it.
//
// With VELMOR_SCREENSHOTS=DIR the screens at the main steps are kept there as PNG files.
#include <QColor>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/json.h"
#include "settings/preferences.h"
#include "desktop_session.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

// The main window as it opens without a window manager (360 × 520): the menu buttons' centres,
// the join button of an empty window, the tree's first row and the height of every row.
constexpr int kMenuY = 42;
constexpr int kSystemMenuX = 57, kNetworkMenuX = 155;
constexpr int kJoinButtonX = 180, kJoinButtonY = 383;
constexpr int kRowX = 120, kTreeTop = 158, kRowHeight = 22;
// The part of an open context menu that tells menus apart: the left of its first four entries
// (on a computer, the fourth is the one that changes with its role).
const QSize kMenuPart(150, 88);
// The power disc, coloured while the VPN is on.
constexpr int kDiscX = 26, kDiscY = 105;
const QColor kPowerOn(136, 0, 163);
const QColor kPanel(41, 35, 49);
// The status line of the header card.
const QRect kStatusLine(88, 119, 254, 20);
// In the settings dialog: the Connection page button, the protocol list and Save.
constexpr int kConnectionPageX = 80, kConnectionPageY = 131;
constexpr int kProtocolX = 400, kProtocolY = 119;
constexpr int kSaveX = 472, kSaveY = 496;
// The screen is large enough for the settings dialog (660 × 570) beside the window.
constexpr const char* kScreen = "1100x800x24";

// The entries of the context menus in their order, as the user's role offers them.
enum NetworkItem { kOwnerRename = 0, kOwnerPassword = 1, kOwnerDelete = 2, kMemberLeave = 0 };
// A computer with a name on the virtual LAN: copy IP address, copy name, ping, then the owner's.
enum ComputerItem { kGrantOrRevoke = 3, kRemove = 4, kTransfer = 5 };

// One computer with its own desktop: its agent, its X server and its client's window.
struct Seat {
  AgentNode* node = nullptr;
  std::unique_ptr<Desktop> desktop;
  std::string window;
};

class ClientCommands : public VirtualLanTest {
 protected:
  void SetUp() override {
    if (auto why = missingDesktopPrerequisite(); !why.empty()) GTEST_SKIP() << why;
    VirtualLanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const char* dir = std::getenv("VELMOR_SCREENSHOTS"); dir != nullptr && *dir != '\0') {
      shots_ = dir;
      std::filesystem::create_directories(shots_);
    }
  }
  void TearDown() override {
    for (Seat& seat : seats_) {
      if (HasFailure() && seat.desktop) {
        std::cerr << "UI log of " << seat.node->name() << ":\n" << seat.desktop->uiLog();
        shoot(seat, "failure");
      }
      seat.desktop.reset();
    }
    VirtualLanTest::TearDown();
  }

  // The agents online over protocol, each with the client started by the user on a desktop of
  // its own, the window shown and the VPN on.
  void startSeats(const std::vector<std::string>& names, const std::string& protocol) {
    auto nodes = startAgents(names, protocol);
    ASSERT_TRUE(succeeded(nodes));
    for (AgentNode* node : *nodes) {
      Seat& seat = seats_.emplace_back();
      seat.node = node;
      seat.desktop = std::make_unique<Desktop>(lan_->scratch() + "/desktop-" + node->name());
      ASSERT_TRUE(succeeded(seat.desktop->startX(kScreen)));
      auto r = seat.desktop->runClient(*node);
      ASSERT_EQ(r.status, 0) << r.describe();
      auto w = seat.desktop->waitWindow();
      ASSERT_TRUE(succeeded(w));
      seat.window = *w;
      ASSERT_TRUE(succeeded(seat.desktop->waitViewable(seat.window, true)));
      ASSERT_TRUE(succeeded(seat.desktop->waitPixel(seat.window, kDiscX, kDiscY, kPowerOn)));
    }
  }

  void shoot(const Seat& seat, const std::string& step) {
    if (shots_.empty()) return;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string file = shots_ + "/" + test + "-" + std::to_string(++shotCount_) + "-" +
                             seat.node->name() + "-" + step + ".png";
    EXPECT_TRUE(succeeded(seat.desktop->screenshot(file)));
  }

  // Fills the prompt titled title with the texts, a field each, and presses Enter (Save).
  void answerPrompt(const Seat& seat, const std::string& title,
                    const std::vector<std::string>& texts, const std::string& step) {
    auto dialog = seat.desktop->waitShown("^" + title + "$");
    ASSERT_TRUE(succeeded(dialog));
    ASSERT_TRUE(succeeded(seat.desktop->focus(*dialog)));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(succeeded(seat.desktop->keys({"Tab"})));
      }
      ASSERT_TRUE(succeeded(seat.desktop->type(texts[i])));
    }
    shoot(seat, step);
    ASSERT_TRUE(succeeded(seat.desktop->keys({"Return"})));
    ASSERT_TRUE(succeeded(seat.desktop->waitNoneShown("^" + title + "$")));
  }

  // Answers the confirmation box with Yes (its "Y" key).
  void confirm(const Seat& seat, const std::string& step) {
    auto box = seat.desktop->waitShown("^Velmor$");
    ASSERT_TRUE(succeeded(box));
    ASSERT_TRUE(succeeded(seat.desktop->focus(*box)));
    shoot(seat, step);
    ASSERT_TRUE(succeeded(seat.desktop->keys({"y"})));
    ASSERT_TRUE(succeeded(seat.desktop->waitNoneShown("^Velmor$")));
  }

  // Waits until the window's tree shows exactly rows rows: each of them drawn with something
  // besides the panel colour, the row after them empty.
  void waitRows(const Seat& seat, int rows) {
    auto drawn = [&](const QImage& image, int row) {
      const int y = kTreeTop + kRowHeight * row + kRowHeight / 2;
      for (int x = 20; x < 300; ++x)
        if (image.pixelColor(x, y) != kPanel) return true;
      return false;
    };
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
      auto image = seat.desktop->grab(seat.window);
      if (image) {
        shown = !drawn(*image, rows);
        for (int row = 0; row < rows; ++row) shown = shown && drawn(*image, row);
      }
      if (!shown) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(shown) << "the tree of " << seat.node->name() << " never showed " << rows
                       << " rows";
  }

  // The screen now.
  QImage screen(const Seat& seat) {
    const std::string file = lan_->scratch() + "/screen-" + seat.node->name() + ".png";
    if (seat.desktop->screenshot(file)) return {};
    return QImage(QString::fromStdString(file));
  }

  // Right-clicks the tree's row until the context menu that opens is one the test accepts
  // (judged by its top-left part, taken before any entry is chosen: a menu holds nothing that
  // changes by itself), then chooses its entry with the keyboard. The window shows what its
  // last look at the agent brought, so a menu opened just after a change may still be the one
  // before it; a user would look again, and so does the test. Returns the accepted part.
  QImage contextCommand(const Seat& seat, int row, int entry, const std::string& step,
                        const std::function<bool(const QImage&)>& accept = {}) {
    const int y = kTreeTop + kRowHeight * row + kRowHeight / 2;
    auto origin = seat.desktop->position(seat.window);
    EXPECT_TRUE(succeeded(origin));
    if (!origin) return {};
    const QPoint at = *origin + QPoint(kRowX, y);
    for (int attempt = 0; attempt < 60; ++attempt) {
      EXPECT_TRUE(succeeded(seat.desktop->click(seat.window, kRowX, y, 3)));
      QImage part;
      for (int i = 0; i < 50 && part.isNull(); ++i) {
        const QImage shown = screen(seat);
        // The menu opens with its top-left corner at the pointer, light over the dark tree.
        if (!shown.isNull() && shown.pixelColor(at + QPoint(4, 4)).lightness() > 180)
          part = shown.copy(QRect(at + QPoint(2, 2), kMenuPart));
        else
          std::this_thread::sleep_for(100ms);
      }
      EXPECT_FALSE(part.isNull()) << "no context menu on row " << row;
      if (part.isNull()) return {};
      if (!accept || accept(part)) {
        EXPECT_TRUE(succeeded(seat.desktop->keys(std::vector<std::string>(entry + 1, "Down"))));
        shoot(seat, step);
        EXPECT_TRUE(succeeded(seat.desktop->keys({"Return"})));
        return part;
      }
      EXPECT_TRUE(succeeded(seat.desktop->keys({"Escape"})));
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "the context menu of row " << row << " never became the one awaited (" << step
                  << ")";
    return {};
  }

  // Opens the popup of a menu button and chooses its entry with the keyboard.
  void menuCommand(const Seat& seat, int buttonX, int entry, const std::string& step) {
    ASSERT_TRUE(succeeded(seat.desktop->click(seat.window, buttonX, kMenuY)));
    std::vector<std::string> keys(static_cast<std::size_t>(entry) + 1, "Down");
    ASSERT_TRUE(succeeded(seat.desktop->keys(keys)));
    shoot(seat, step);
    ASSERT_TRUE(succeeded(seat.desktop->keys({"Return"})));
  }

  std::string shots_;
  int shotCount_ = 0;
  std::vector<Seat> seats_;
};

// The row of a computer in a tree that shows one network: after the network's own row, in the
// order of the network's members.
int rowOf(const desktop::State& state, const std::string& network, const std::string& id) {
  const protocol::NetworkInfo* n = findNetwork(state, network);
  if (n == nullptr) return -1;
  for (std::size_t i = 0; i < n->Devices.size(); ++i)
    if (n->Devices[i].ID == id) return static_cast<int>(i) + 1;
  return -1;
}

settings::Preferences storedPreferences(const AgentNode& node) {
  settings::Preferences p;
  (void)core::json::DecodeFirst(readText(node.deviceDir() + "/preferences.json"), p);
  return p;
}

std::string roleIn(const desktop::State& state, const std::string& network) {
  const protocol::NetworkInfo* n = findNetwork(state, network);
  return n == nullptr ? "(none)" : n->Role;
}

TEST_F(ClientCommands, ManageANetworkFromTheWindowsOfTwoComputers) {
  startSeats({"alpha", "bravo"}, "");
  ASSERT_FALSE(HasFatalFailure());
  const Seat& alpha = seats_[0];
  const Seat& bravo = seats_[1];
  auto alphaID = alpha.node->state();
  auto bravoID = bravo.node->state();
  ASSERT_TRUE(succeeded(alphaID));
  ASSERT_TRUE(succeeded(bravoID));
  const std::string a = alphaID->Self.ID, b = bravoID->Self.ID;
  shoot(alpha, "empty");

  // Alpha creates the network from the Network menu, bravo joins it with the empty window's
  // button: alpha's agent sees bravo in it.
  menuCommand(alpha, kNetworkMenuX, 0, "network-menu");
  answerPrompt(alpha, "Create network", {"lab", "first-pass-1"}, "create-prompt");
  ASSERT_TRUE(succeeded(alpha.node->waitState(
      [](const desktop::State& s) { return findNetwork(s, "lab") != nullptr; }, "lab created")));
  ASSERT_TRUE(succeeded(bravo.desktop->click(bravo.window, kJoinButtonX, kJoinButtonY)));
  answerPrompt(bravo, "Join network", {"lab", "first-pass-1"}, "join-prompt");
  auto both = waitMembers(*alpha.node, "lab", {bravo.node});
  ASSERT_TRUE(succeeded(both));
  waitRows(alpha, 3);
  waitRows(bravo, 3);
  shoot(alpha, "joined");
  shoot(bravo, "joined");

  // Alpha, the owner, renames the network and changes its password from its row.
  contextCommand(alpha, 0, kOwnerRename, "rename-menu");
  answerPrompt(alpha, "Rename network", {"lab-renamed"}, "rename-prompt");
  ASSERT_TRUE(succeeded(bravo.node->waitState(
      [](const desktop::State& s) { return findNetwork(s, "lab-renamed") != nullptr; },
      "the new name at bravo")));
  contextCommand(alpha, 0, kOwnerPassword, "password-menu");
  answerPrompt(alpha, "Change network password", {"second-pass-2"}, "password-prompt");

  // Grant and revoke administrator rights, then hand bravo the network.
  auto awaitRole = [&](const Seat& seat, const std::string& role) {
    return seat.node->waitState(
        [&](const desktop::State& s) { return roleIn(s, "lab-renamed") == role; },
        seat.node->name() + "'s role " + role);
  };
  int row = rowOf(*both, "lab", b);
  ASSERT_GT(row, 0);
  // The owner's menus on a member and on an administrator differ in their third entry.
  const QImage onMember = contextCommand(alpha, row, kGrantOrRevoke, "grant-menu");
  ASSERT_FALSE(onMember.isNull());
  confirm(alpha, "grant-question");
  ASSERT_TRUE(succeeded(awaitRole(bravo, "admin")));
  const QImage onAdmin = contextCommand(alpha, row, kGrantOrRevoke, "revoke-menu",
                                        [&](const QImage& menu) { return menu != onMember; });
  ASSERT_FALSE(onAdmin.isNull());
  confirm(alpha, "revoke-question");
  ASSERT_TRUE(succeeded(awaitRole(bravo, "member")));
  contextCommand(alpha, row, kTransfer, "transfer-menu",
                 [&](const QImage& menu) { return menu == onMember; });
  ASSERT_FALSE(HasFailure());
  confirm(alpha, "transfer-question");
  ASSERT_TRUE(succeeded(awaitRole(bravo, "owner")));
  ASSERT_TRUE(succeeded(awaitRole(alpha, "admin")));

  // Bravo, the owner now, removes alpha: alpha's agent no longer has the network.
  auto atBravo = bravo.node->state();
  ASSERT_TRUE(succeeded(atBravo));
  row = rowOf(*atBravo, "lab-renamed", a);
  ASSERT_GT(row, 0);
  shoot(bravo, "owner");
  contextCommand(bravo, row, kRemove, "remove-menu",
                 [&](const QImage& menu) { return menu == onAdmin; });
  ASSERT_FALSE(HasFailure());
  confirm(bravo, "remove-question");
  auto gone = [](const desktop::State& s) { return findNetwork(s, "lab-renamed") == nullptr; };
  ASSERT_TRUE(succeeded(alpha.node->waitState(gone, "alpha removed")));
  waitRows(bravo, 2);

  // Only the new password lets alpha in again; then alpha leaves from its window.
  EXPECT_TRUE(joinNetwork(*alpha.node, "lab-renamed", "first-pass-1")) << "the old password";
  // The server's refusal reaches alpha's window too, as a notice shown once; the user reads it
  // and presses Enter.
  auto notice = alpha.desktop->waitShown("^Velmor$");
  ASSERT_TRUE(succeeded(notice));
  ASSERT_TRUE(succeeded(alpha.desktop->focus(*notice)));
  shoot(alpha, "refusal-notice");
  ASSERT_TRUE(succeeded(alpha.desktop->keys({"Return"})));
  ASSERT_TRUE(succeeded(alpha.desktop->waitNoneShown("^Velmor$")));
  ASSERT_TRUE(succeeded(joinNetwork(*alpha.node, "lab-renamed", "second-pass-2")));
  ASSERT_TRUE(succeeded(waitMembers(*bravo.node, "lab-renamed", {alpha.node})));
  waitRows(alpha, 3);
  contextCommand(alpha, 0, kMemberLeave, "leave-menu");
  confirm(alpha, "leave-question");
  ASSERT_TRUE(succeeded(bravo.node->waitState(
      [&](const desktop::State& s) {
        const auto* n = findNetwork(s, "lab-renamed");
        return n != nullptr && findMember(*n, a) == nullptr;
      },
      "alpha gone from bravo's network")));

  // Alpha joins once more, and bravo deletes the network: it is gone at alpha too.
  ASSERT_TRUE(succeeded(joinNetwork(*alpha.node, "lab-renamed", "second-pass-2")));
  ASSERT_TRUE(succeeded(waitMembers(*bravo.node, "lab-renamed", {alpha.node})));
  waitRows(bravo, 3);
  contextCommand(bravo, 0, kOwnerDelete, "delete-menu");
  confirm(bravo, "delete-question");
  ASSERT_TRUE(succeeded(alpha.node->waitState(gone, "the network deleted at alpha")));
  waitRows(bravo, 0);
  shoot(bravo, "deleted");
}

TEST_F(ClientCommands, TheSettingsDialogMovesTheAgentToAnotherCarrier) {
  startSeats({"alpha"}, "tcp");
  ASSERT_FALSE(HasFatalFailure());
  const Seat& alpha = seats_[0];
  auto overTcp = alpha.node->waitState(
      [](const desktop::State& s) { return s.Connected && s.Transport == "TCP"; }, "TCP");
  ASSERT_TRUE(succeeded(overTcp));
  const std::string name = storedPreferences(*alpha.node).Name;

  // The status line shows the carrier ("TCP · P2P: 0 · Internet: 0").
  auto statusLine = [&] {
    auto image = alpha.desktop->grab(alpha.window);
    return image ? image->copy(kStatusLine) : QImage();
  };
  const QImage overTCP = statusLine();
  ASSERT_FALSE(overTCP.isNull());

  // System menu, "Settings…", the Connection page, "UDP only" (the entry after TCP only), Save.
  menuCommand(alpha, kSystemMenuX, 1, "system-menu");
  auto dialog = alpha.desktop->waitShown("^Settings$");
  ASSERT_TRUE(succeeded(dialog));
  ASSERT_TRUE(succeeded(alpha.desktop->click(*dialog, kConnectionPageX, kConnectionPageY)));
  ASSERT_TRUE(succeeded(alpha.desktop->click(*dialog, kProtocolX, kProtocolY)));
  ASSERT_TRUE(succeeded(alpha.desktop->keys({"Down", "Return"})));
  shoot(alpha, "settings-udp");
  ASSERT_TRUE(succeeded(alpha.desktop->click(*dialog, kSaveX, kSaveY)));
  ASSERT_TRUE(succeeded(alpha.desktop->waitNoneShown("^Settings$")));

  // The agent picks the stored change up by itself and logs in again over QUIC on UDP; nothing
  // else the dialog showed was written.
  auto moved = alpha.node->waitState(
      [](const desktop::State& s) { return s.Connected && s.Transport == "UDP"; },
      "a session over UDP");
  ASSERT_TRUE(succeeded(moved));
  EXPECT_EQ(moved->Self.IP, overTcp->Self.IP) << "the same address over the new carrier";
  const settings::Preferences stored = storedPreferences(*alpha.node);
  EXPECT_EQ(stored.Protocol, "udp");
  EXPECT_EQ(stored.Name, name);
  EXPECT_FALSE(stored.Proxy.Enabled);
  // The window follows: its status line names another carrier.
  bool followed = false;
  for (int i = 0; i < 100 && !followed; ++i) {
    const QImage now = statusLine();
    followed = !now.isNull() && now != overTCP;
    if (!followed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(followed) << "the status line still shows TCP";
  shoot(alpha, "udp");
}

}  // namespace
}  // namespace velmor::integration
