// The engine's lifecycle: Start's checks, the reconnect loop's waits and candidates, how the
// connection task ends, snapshots, actions, forgetting the identity and the update idle check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../serverlist/issuer.h"
#include "core/json.h"
#include "desktop/client.h"
#include "desktop/session.h"
#include "protocol/refusal.h"
#include "scripted_session.h"
#include "serverlist/store.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ScriptedSession;
using testing::Step;

// These 64 hex characters are 32 bytes. The script records the pin it receives as hex, and
// StartAcceptsLimitsAndTrimsTheAddress compares that record with this text.
constexpr std::string_view kPinHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// These options pass every check in Start: a port in range, a 64-character hex fingerprint, a
// 64-byte deployment key, a 64-byte private key and a non-empty name. Each refusal case changes
// one of them.
Options validOptions() {
  Options o;
  o.Address = "127.0.0.1:443";
  o.Fingerprint = std::string(kPinHex);
  o.Key = std::string(64, 'k');
  o.Name = "test-pc";
  o.PrivateKey = core::Bytes(64, 7);
  return o;
}

// Polls cond for a few seconds; false when it never held (the engine hangs).
template <class F>
bool eventually(F cond) {
  // 2000 polls of 5 ms give about ten seconds before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Each test builds its engine through engine(), which installs the fake clock and the scripted
// session as the engine's hooks. TearDown destroys the client first, so its task ends while the
// script and clock it uses are still alive.
class EngineTest : public ::testing::Test {
 protected:
  // An engine whose sessions follow the script.
  Client& engine(std::vector<Step> steps) {
    // The script is created before the client because the session function handed to the engine
    // calls into it.
    script_ = std::make_unique<ScriptedSession>(*clock_, std::move(steps));
    client_ = std::make_unique<Client>(EngineHooks{clock_, script_->func()});
    return *client_;
  }
  void TearDown() override { client_.reset(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<ScriptedSession> script_;
  std::unique_ptr<Client> client_;
};

// This session lasts one second and ends with a plain, non-fatal error, so the engine waits and
// tries again.
Step quickFailure(std::string text = "connection refused") {
  return Step{1s, core::Error::New(std::move(text))};
}

// Each case starts from validOptions and changes one thing. The last case clears both the key and
// the name to show that the key is checked first. A refused Start leaves the engine not busy and
// its status empty.
TEST_F(EngineTest, StartRefusesBadOptionsInOrder) {
  struct Case {
    std::string name;
    void (*change)(Options&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"port zero", [](Options& o) { o.Address = "127.0.0.1:0"; },
       "Порт сервера должен быть числом от 1 до 65535"},
      {"no address", [](Options& o) { o.Address = "  "; }, "Введите IP/домен и порт сервера"},
      {"short fingerprint", [](Options& o) { o.Fingerprint = "abcd"; },
       "В сборке отсутствуют параметры сервера"},
      {"fingerprint not hex", [](Options& o) { o.Fingerprint = std::string(64, 'z'); },
       "В сборке отсутствуют параметры сервера"},
      {"short deployment key", [](Options& o) { o.Key = std::string(31, 'k'); },
       "В сборке отсутствуют параметры сервера"},
      {"63-byte private key", [](Options& o) { o.PrivateKey.resize(63); },
       "Не найден ключ компьютера"},
      {"no private key", [](Options& o) { o.PrivateKey.clear(); }, "Не найден ключ компьютера"},
      {"65-byte name", [](Options& o) { o.Name = std::string(65, 'n'); },
       "Имя компьютера: от 1 до 64 байт"},
      {"empty name", [](Options& o) { o.Name.clear(); }, "Имя компьютера: от 1 до 64 байт"},
      {"key checked before name",
       [](Options& o) {
         o.PrivateKey.clear();
         o.Name.clear();
       },
       "Не найден ключ компьютера"},
  };
  // The script is empty: any session would block, but refused starts never reach one.
  Client& c = engine({});
  for (const auto& tc : cases) {
    Options o = validOptions();
    tc.change(o);
    const core::Error err = c.Start(o);
    EXPECT_EQ(err.text(), tc.want) << tc.name;
    EXPECT_FALSE(c.Busy()) << tc.name;
    EXPECT_EQ(c.State().Status, "") << tc.name;
  }
}

// A 64-byte name is the upper limit and is accepted. The leading spaces and trailing tab are
// trimmed before the address reaches the session.
TEST_F(EngineTest, StartAcceptsLimitsAndTrimsTheAddress) {
  Client& c = engine({});
  Options o = validOptions();
  o.Address = "  127.0.0.1:443\t";
  o.Name = std::string(64, 'n');
  ASSERT_FALSE(c.Start(o));
  // With an empty script the first session blocks, so waitExhausted returns once the engine has
  // started it with these options.
  ASSERT_TRUE(script_->waitExhausted());
  EXPECT_EQ(script_->addresses().front(), "127.0.0.1:443");
  EXPECT_EQ(script_->pins().front(), kPinHex);
  const State s = c.State();
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.Status, "Подключение…");
}

TEST_F(EngineTest, SecondStartWhileRunningIsRefused) {
  Client& c = engine({});
  ASSERT_FALSE(c.Start(validOptions()));
  EXPECT_EQ(c.Start(validOptions()).text(), "Подключение уже работает");
  EXPECT_TRUE(c.Busy());
}

// After Stop the task ends as "off" and not connected, and a second Start begins again from
// scratch.
TEST_F(EngineTest, StopEndsTheTaskAsOffAndAllowsANewStart) {
  Client& c = engine({});
  ASSERT_FALSE(c.Start(validOptions()));
  ASSERT_TRUE(script_->waitExhausted());
  c.Stop();
  ASSERT_TRUE(eventually([&] { return !c.Busy(); }));
  State s = c.State();
  EXPECT_EQ(s.Status, "Выключено");
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(c.Start(validOptions()));
  EXPECT_TRUE(c.Busy());
  EXPECT_EQ(c.State().Status, "Подключение…");
}

TEST_F(EngineTest, StopBeforeAnyStartDoesNothing) {
  Client& c = engine({});
  c.Stop();
  EXPECT_FALSE(c.Busy());
  EXPECT_EQ(c.State().Status, "");
}

// Seven one-second failures give waits of 2, 4, 8 and 16, then 30 three times. The wait doubles
// from 2 s and is capped at 30 s, and the status shows the pending wait.
TEST_F(EngineTest, WaitsDoubleUpToThirtySeconds) {
  Client& c = engine({quickFailure(), quickFailure(), quickFailure(), quickFailure(),
                      quickFailure(), quickFailure(), quickFailure()});
  ASSERT_FALSE(c.Start(validOptions()));
  ASSERT_TRUE(script_->waitExhausted());
  EXPECT_EQ(clock_->waitSeconds(), (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
  const State s = c.State();
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.Status, "Переподключение через 30 сек…");
}

// The fourth session lasts 61 s, more than a minute, so the next wait restarts at 2. The sixth
// lasts exactly 60 s, which does not reset, so the doubling continues from 4 to 8.
TEST_F(EngineTest, ASessionOverAMinuteStartsTheWaitsOver) {
  Client& c = engine({quickFailure(), quickFailure(), quickFailure(),
                      Step{61s, core::Error::New("connection reset")}, quickFailure(),
                      Step{60s, core::Error::New("exactly a minute is not over a minute")}});
  ASSERT_FALSE(c.Start(validOptions()));
  ASSERT_TRUE(script_->waitExhausted());
  EXPECT_EQ(clock_->waitSeconds(), (std::vector<long>{2, 4, 8, 2, 4, 8}));
}

TEST_F(EngineTest, RetryableRefusalKeepsTrying) {
  // The refusal arrives as a JSON string. failure() turns the busy-server refusal into a non-fatal
  // error, so the engine schedules a 2-second retry.
  Client& c = engine({Step{1s, failure(core::as_bytes("\"Сервер занят. Повторите позже.\""))}});
  ASSERT_FALSE(c.Start(validOptions()));
  ASSERT_TRUE(script_->waitExhausted());
  EXPECT_TRUE(c.Busy());
  EXPECT_EQ(c.State().Status, "Переподключение через 2 сек…");
}

// The second session ends with a fatal refusal. With a single candidate server the engine stops
// and shows the error as its status instead of waiting. Only the wait after the first plain
// failure is recorded.
TEST_F(EngineTest, FatalErrorWithOneCandidateEndsTheEngine) {
  Client& c =
      engine({quickFailure(), Step{1s, failure(core::as_bytes("\"Устройство заблокировано\""))}});
  ASSERT_FALSE(c.Start(validOptions()));
  ASSERT_TRUE(eventually([&] { return !c.Busy(); }));
  const State s = c.State();
  EXPECT_EQ(s.Status, "Ошибка: Устройство заблокировано");
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(clock_->waitSeconds(), (std::vector<long>{2}));
  // An ended engine is no longer busy, so Start is accepted again.
  EXPECT_FALSE(c.Start(validOptions())) << "an ended engine starts again";
}

// The first session marks the state online with one network of two online devices, then fails;
// later sessions go to the empty script and block. The state read during that block shows a failed
// session clears Connected and every Online flag but keeps the network list.
TEST_F(EngineTest, ReconnectMarksEverybodyOffline) {
  // The first session goes online with a network and then breaks; the next one blocks.
  script_ = std::make_unique<ScriptedSession>(*clock_, std::vector<Step>{});
  bool first = true;
  auto online = [&, rest = script_->func()](const core::Context& ctx, core::ByteView pin,
                                            const Options& o) -> core::Error {
    if (!first) return rest(ctx, pin, o);
    first = false;
    client_->updateState([](State& s) {
      s.Connected = true;
      s.Self.Online = true;
      s.Networks = {protocol::NetworkInfo{"n1", "Home", "owner", 2, {}}};
      s.Networks[0].Devices.resize(2);
      for (auto& d : s.Networks[0].Devices) d.Online = true;
    });
    return core::Error::New("connection reset");
  };
  client_ = std::make_unique<Client>(EngineHooks{clock_, online});
  ASSERT_FALSE(client_->Start(validOptions()));
  ASSERT_TRUE(script_->waitExhausted());
  const State s = client_->State();
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.Self.Online);
  ASSERT_EQ(s.Networks.size(), 1u);
  for (const auto& d : s.Networks[0].Devices) EXPECT_FALSE(d.Online);
}

// State returns a deep copy: renaming a device or adding a network in the snapshot leaves the
// engine's state unchanged. With no directory, Servers stays empty and encodes as JSON null rather
// than [].
TEST_F(EngineTest, SnapshotsShareNothingWithTheEngine) {
  Client& c = engine({});
  c.updateState([](State& s) {
    s.Networks = {protocol::NetworkInfo{"n1", "Home", "owner", 1, {}}};
    s.Networks[0].Devices.resize(1);
    s.Networks[0].Devices[0].Name = "peer";
  });
  State snap = c.State();
  snap.Networks[0].Devices[0].Name = "changed";
  snap.Networks.push_back({});
  const State again = c.State();
  ASSERT_EQ(again.Networks.size(), 1u);
  EXPECT_EQ(again.Networks[0].Devices[0].Name, "peer");
  EXPECT_TRUE(again.Servers.empty()) << "no directory, no server list";
  EXPECT_NE(core::json::Encode(again).find("\"Servers\":null"), std::string::npos);
}

// ForgetIdentity is refused while the task is still stopping. After the stop the server's
// connection count survives. A successful ForgetIdentity then resets every field to its default
// except Status, which stays "off".
TEST_F(EngineTest, ForgetIdentityWaitsForTheStopThenClearsEverything) {
  Client& c = engine({});
  c.updateState([](State& s) {
    s.Connections = 3;
    s.Notice = "done";
    s.NoticeID = 9;
    s.ServerAddress = "old:1";
  });
  ASSERT_FALSE(c.Start(validOptions()));
  // Counting traffic while running leaves something for the reset to clear.
  c.countSent(100);
  EXPECT_EQ(c.ForgetIdentity().text(), "VPN is still stopping");
  c.Stop();
  ASSERT_TRUE(eventually([&] { return !c.Busy(); }));
  EXPECT_EQ(c.State().Connections, 3u) << "a stop keeps what the server said";
  ASSERT_FALSE(c.ForgetIdentity());
  State want;
  want.Status = "Выключено";
  EXPECT_EQ(c.State(), want);
}

// UpdateIdle is true while the engine is off. Once it starts, UpdateIdle is false at 299 s of fake
// time and true at 300 s without packets, so the limit is inclusive. A received packet restarts
// the five minutes.
TEST_F(EngineTest, UpdateIdleFollowsTraffic) {
  Client& c = engine({});
  EXPECT_TRUE(c.UpdateIdle()) << "an engine that is off";
  ASSERT_FALSE(c.Start(validOptions()));
  EXPECT_FALSE(c.UpdateIdle()) << "just started";
  clock_->Advance(299s);
  EXPECT_FALSE(c.UpdateIdle());
  clock_->Advance(1s);
  EXPECT_TRUE(c.UpdateIdle()) << "five minutes without packets";
  c.countReceived(64);
  EXPECT_FALSE(c.UpdateIdle()) << "a packet just passed";
  c.Stop();
  ASSERT_TRUE(eventually([&] { return !c.Busy(); }));
  EXPECT_TRUE(c.UpdateIdle());
}

// Action needs a live session; without one it returns an error and sends nothing.
TEST_F(EngineTest, ActionWithoutASessionSendsNothing) {
  Client& c = engine({});
  protocol::Action a;
  a.Op = "create";
  EXPECT_EQ(c.Action(a).text(), "Нет соединения с сервером");
}

// Every refusal code is rendered with a limit of 3 and passed through failure(). Its text must
// come back unchanged, and only the four try-later codes give a non-fatal error.
TEST(Failure, TheFourTryLaterRefusalsArePlainEveryOtherIsFatal) {
  using protocol::Refusal;
  const std::set<Refusal> tryLater = {Refusal::clientConnected, Refusal::serverBusy,
                                      Refusal::deviceConnected, Refusal::tooManyAttempts};
  for (const Refusal code : protocol::AllRefusals()) {
    // A limit other than the server's default: the code decides, not the number.
    const std::string text = protocol::RefusalText(code, 3);
    SCOPED_TRACE(text);
    // The refusal goes in as a JSON-encoded string, the form a refusal payload takes.
    const core::Error err = failure(core::as_bytes(core::json::Encode(text)));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), text);
    EXPECT_EQ(core::is_fatal(err), !tryLater.contains(code));
  }
}

// Text that is not one of the try-later refusals is fatal and shown as is, so even a lowercase
// copy of the busy text is fatal. A payload that is not exactly one JSON string becomes the
// generic invalid-answer text; this covers non-JSON, a number, an empty payload and two strings.
TEST(Failure, OtherTextsAreFatalAndShownAsTheyAre) {
  struct Case {
    std::string payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"\"Устройство заблокировано\"", "Устройство заблокировано"},
      {"\"сервер занят. повторите позже.\"", "сервер занят. повторите позже."},
      {"not json", "Некорректный ответ сервера"},
      {"42", "Некорректный ответ сервера"},
      {"", "Некорректный ответ сервера"},
      {"\"a\" \"b\"", "Некорректный ответ сервера"},
  };
  for (const auto& tc : cases) {
    const core::Error err = failure(core::as_bytes(tc.payload));
    ASSERT_TRUE(err) << tc.payload;
    EXPECT_EQ(err.text(), tc.text) << tc.payload;
    EXPECT_TRUE(core::is_fatal(err)) << tc.payload;
  }
}

// directoryNamespace hashes the fingerprint, a zero byte and the key with SHA-256, then
// hex-encodes the result. Thanks to the zero byte, "ab"+"cd" and "a"+"bcd" hash differently. A
// non-empty catalogNamespace is returned as given.
TEST(DirectoryNamespace, HashesFingerprintAndKeyUnlessGiven) {
  Options o;
  o.Fingerprint = "ab";
  o.Key = "cd";
  const std::string material = std::string("ab") + '\0' + "cd";
  EXPECT_EQ(directoryNamespace(o), core::hex_encode(core::sha256(core::as_bytes(material))));
  o.catalogNamespace = "given";
  EXPECT_EQ(directoryNamespace(o), "given");
}

}  // namespace
}  // namespace velmor::desktop
