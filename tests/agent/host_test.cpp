// The host and the control handler driven directly: the answers of /control with their bodies,
// the operations, the last error shown as the status, the watcher and waitStop. The engine runs
// with a session that just waits, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/control_handler.h"
#include "agent/control_records.h"
#include "agent/host.h"
#include "core/file.h"
#include "core/json.h"
#include "identity/identity.h"
#include "platform/environment.h"
#include "settings/preferences.h"
#include "support/temp_dir.h"

namespace velmor::agent {
namespace {

using namespace std::chrono_literals;

// The full token of 64 characters; the authorization cases change its last character or drop one.
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Polls cond for a few seconds; false when it never held (a hang, not a timing check).
template <class F>
bool eventually(F cond) {
  // 1000 polls 5 ms apart give about five seconds, then one last check.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Sessions that last until the engine stops them; counts how many were started.
struct WaitingSession {
  // Shared, so the lambda held by the engine and the test count into the same counter.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  desktop::SessionFunc func() const {
    return [started = started](const core::Context& ctx, core::ByteView, const desktop::Options&) {
      ++*started;
      // Sleeps an hour at a time until `SleepFor` reports false, then returns the context's error.
      while (ctx.SleepFor(1h)) {
      }
      return ctx.Err();
    };
  }
};

class HostTest : public ::testing::Test {
 protected:
  // `ProgramData` points into the scratch directory, so preferences and the identity file land
  // there; the old value comes back in `TearDown`.
  void SetUp() override {
    savedProgramData_ = platform::ProgramData();
    platform::SetProgramData(dir_.path());
    base_.Fingerprint = std::string(64, 'a');
    base_.Key = std::string(64, 'k');
  }
  void TearDown() override {
    // The handler was built on `*host_`, so it goes before the host.
    handler_.reset();
    host_.reset();
    platform::SetProgramData(savedProgramData_);
  }

  // Preferences are written through `UpdatePreferences`; a failure stops the test.
  void writePreferences(const std::function<void(settings::Preferences&)>& change) {
    auto written = settings::UpdatePreferences([&](settings::Preferences& p) {
      change(p);
      return core::Error();
    });
    ASSERT_FALSE(written.error) << written.error.text();
  }

  // Starts the host as the service does at start-up.
  void startHost() {
    // Identity and start-up preferences are loaded under the host's lock, and only then does the
    // handler get the token.
    host_ = std::make_unique<Host>(ctx_, base_, desktop::EngineHooks{nullptr, session_.func()});
    {
      std::lock_guard lock(host_->lock());
      host_->loadIdentityLocked();
      host_->startWithPreferencesLocked(settings::ReadPreferences());
    }
    handler_ = std::make_unique<ControlHandler>(*host_);
    handler_->setToken(kToken);
  }

  ControlAnswer call(std::string_view body) {
    return handler_->serve("POST", "Bearer " + std::string(kToken), body);
  }
  // Checks the success form of every answer: status 200, JSON, a trailing newline and a body that
  // decodes.
  Response op(std::string_view name) {
    const ControlAnswer a = call(R"({"Op":")" + std::string(name) + R"("})");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body.back(), '\n');
    Response r;
    EXPECT_FALSE(core::json::Decode(a.body, r)) << a.body;
    return r;
  }

  velmor::testing::TempDir dir_;
  std::string savedProgramData_;
  core::Context ctx_ = core::Context().WithCancel();
  desktop::Options base_;
  WaitingSession session_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<ControlHandler> handler_;
};

// With `Disabled` set no engine runs. Only `POST` with exactly "Bearer " and the full token is
// served; a lower-case scheme, an extra space, a trailing space, one changed or missing character,
// or no scheme each get 403 with "forbidden\n".
TEST_F(HostTest, OnlyAnExactBearerTokenOnAPostIsServed) {
  writePreferences([](auto& p) { p.Disabled = true; });
  startHost();
  const std::string good = "Bearer " + std::string(kToken);
  struct Case {
    std::string method;
    std::string authorization;
    int status;
  };
  std::string otherToken(kToken);
  otherToken.back() = '0';
  const std::vector<Case> cases = {
      {"POST", good, 200},
      {"GET", good, 403},
      {"PUT", good, 403},
      {"POST", "", 403},
      {"POST", "bearer " + std::string(kToken), 403},
      {"POST", "Bearer  " + std::string(kToken), 403},
      {"POST", good + " ", 403},
      {"POST", "Bearer " + otherToken, 403},
      {"POST", "Bearer " + std::string(kToken.substr(0, 63)), 403},
      {"POST", std::string(kToken), 403},
  };
  for (const auto& tc : cases) {
    const ControlAnswer a = handler_->serve(tc.method, tc.authorization, R"({"Op":"state"})");
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.authorization;
    if (tc.status == 403) {
      EXPECT_EQ(a.body, "forbidden\n");
      EXPECT_EQ(a.contentType.rfind("text/plain", 0), 0u);
    }
  }
  // An authorized oversized body gets 400 but an unauthorized one 403, so authorization is checked
  // before size.
  EXPECT_EQ(handler_->serveOversized("POST", good).status, 400);
  EXPECT_EQ(handler_->serveOversized("POST", "bearer x").status, 403);
}

TEST_F(HostTest, BodiesAreOneRequestWithinTheLimit) {
  writePreferences([](auto& p) { p.Disabled = true; });
  startHost();
  // The prefix is 32 bytes and the tail 3, so `fits` is 8035 bytes and `big` 8235; the limit lies
  // between them.
  const std::string big = R"({"Op":"state","Action":{"Name":")" + std::string(8200, 'x') + "\"}}";
  const std::string fits = R"({"Op":"state","Action":{"Name":")" + std::string(8000, 'x') + "\"}}";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // Bodies that don't decode or have wrong types get 400 "invalid request\n". Key names match
  // regardless of case, and trailing data and unknown keys are ignored. Operation names must match
  // exactly, so "State" and `null` get a 200 with "unknown control operation".
  const std::vector<Case> cases = {
      {"empty", "", 400, ""},
      {"broken", "{\"Op\":", 400, ""},
      {"wrong type", R"({"Op":5})", 400, ""},
      {"wrong nested type", R"({"Op":"state","Action":{"Seq":"one"}})", 400, ""},
      {"past the limit", big, 400, ""},
      {"just within the limit", fits, 200, ""},
      {"lower-case key", R"({"op":"state"})", 200, ""},
      {"trailing data ignored", R"({"Op":"state"} garbage)", 200, ""},
      {"unknown keys ignored", R"({"Op":"state","Extra":[1,2]})", 200, ""},
      {"operation names are exact", R"({"Op":"State"})", 200, "unknown control operation"},
      {"no operation", "null", 200, "unknown control operation"},
  };
  for (const auto& tc : cases) {
    const ControlAnswer a = call(tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name;
    if (tc.status == 400) {
      EXPECT_EQ(a.body, "invalid request\n") << tc.name;
      continue;
    }
    Response r;
    ASSERT_FALSE(core::json::Decode(a.body, r)) << tc.name;
    EXPECT_EQ(r.Error, tc.error) << tc.name;
  }
}

// Port 1 on loopback leads nowhere, so the engine stays busy with the waiting session. "stop"
// writes `Disabled` to the file and shows the off status; "start" clears it and starts a second
// session. A repeated "start" with the same settings starts no third session, checked after 50 ms.
TEST_F(HostTest, StopAndStartFollowThroughThePreferencesFile) {
  writePreferences([](auto& p) { p.Address = "127.0.0.1:1"; });
  startHost();
  EXPECT_TRUE(op("state").State.Busy);
  ASSERT_TRUE(eventually([&] { return session_.started->load() == 1; }));

  Response r = op("stop");
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(r.State.Busy);
  EXPECT_EQ(r.State.Status, "Выключено");
  EXPECT_TRUE(settings::ReadPreferences().preferences.Disabled);
  r = op("state");
  EXPECT_FALSE(r.State.Busy);
  EXPECT_EQ(r.State.Status, "Выключено");

  r = op("start");
  EXPECT_EQ(r.Error, "");
  EXPECT_TRUE(r.State.Busy);
  EXPECT_FALSE(settings::ReadPreferences().preferences.Disabled);
  ASSERT_TRUE(eventually([&] { return session_.started->load() == 2; }));
  const int sessions = session_.started->load();
  r = op("start");
  EXPECT_EQ(r.Error, "") << "a start with unchanged settings leaves the engine running";
  EXPECT_TRUE(r.State.Busy);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session_.started->load(), sessions) << "the running session was not replaced";
}

// Port 0 is refused when the engine starts; the message comes back as `Error` and, with a prefix,
// as the status, and the engine stays off.
TEST_F(HostTest, StartErrorsShowAsTheStatus) {
  writePreferences([](auto& p) {
    p.Address = "127.0.0.1:0";
    p.Disabled = true;
  });
  startHost();
  Response r = op("start");
  EXPECT_EQ(r.Error, "Порт сервера должен быть числом от 1 до 65535");
  EXPECT_EQ(r.State.Status, "Ошибка: Порт сервера должен быть числом от 1 до 65535");
  EXPECT_FALSE(r.State.Busy);
}

TEST_F(HostTest, ActionWithoutASessionIsRefused) {
  writePreferences([](auto& p) { p.Disabled = true; });
  startHost();
  const ControlAnswer a = call(R"({"Op":"action","Action":{"Op":"create","Name":"Home"}})");
  Response r;
  ASSERT_FALSE(core::json::Decode(a.body, r));
  EXPECT_EQ(r.Error, "Нет соединения с сервером");
}

// The identity file holds bytes that are not a sealed key, so start-up leaves an error status and
// an idle engine, and a watcher pass keeps it. "new-ip" writes a usable key, clears `LastIP` and
// starts connecting.
TEST_F(HostTest, BrokenIdentityIsTheStatusUntilNewIP) {
  writePreferences([](auto& p) {
    p.Address = "127.0.0.1:1";
    p.LastIP = "10.204.0.7";
  });
  ASSERT_FALSE(core::MakeDirectories(dir_.path() + "/Orvantis/device", 0700));
  const std::string identityPath = identity::MachineIdentityPath();
  ASSERT_FALSE(core::WriteFileAtomic(identityPath, core::as_bytes("not a sealed key"), 0600, "t-"));
  startHost();
  Response r = op("state");
  EXPECT_EQ(r.State.Status.rfind("Ошибка: ", 0), 0u) << r.State.Status;
  EXPECT_FALSE(r.State.Busy);
  host_->watchPreferences();
  EXPECT_EQ(op("state").State.Status.rfind("Ошибка: ", 0), 0u) << "retries keep the error";

  r = op("new-ip");
  EXPECT_EQ(r.Error, "");
  EXPECT_TRUE(r.State.Busy);
  EXPECT_EQ(r.State.Status, "Подключение…");
  EXPECT_EQ(settings::ReadPreferences().preferences.LastIP, "");
  EXPECT_TRUE(identity::Load(identityPath)) << "a usable key replaced the broken one";
}

// While off, "new-ip" still replaces the key and clears `LastIP`, but no session starts.
TEST_F(HostTest, NewIPWhileOffRotatesTheKeyAndStaysOff) {
  writePreferences([](auto& p) {
    p.Address = "127.0.0.1:1";
    p.LastIP = "10.204.0.7";
    p.Disabled = true;
  });
  startHost();
  auto before = identity::Load(identity::MachineIdentityPath());
  ASSERT_TRUE(before);
  Response r = op("new-ip");
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(r.State.Busy);
  EXPECT_EQ(r.State.Status, "Выключено");
  auto after = identity::Load(identity::MachineIdentityPath());
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);
  EXPECT_EQ(settings::ReadPreferences().preferences.LastIP, "");
  EXPECT_EQ(session_.started->load(), 0);
}

// "update-ready" succeeds only while the engine is idle and `DisableAutoUpdate` is false;
// `updateIdle` stays false right after a start.
TEST_F(HostTest, UpdateReadyNeedsAnIdleEngineAndUpdatesAllowed) {
  writePreferences([](auto& p) {
    p.Address = "127.0.0.1:1";
    p.Disabled = true;
  });
  startHost();
  EXPECT_EQ(op("update-ready").Error, "");
  writePreferences([](auto& p) { p.DisableAutoUpdate = true; });
  EXPECT_EQ(op("update-ready").Error, "VPN is active or updates are disabled");
  writePreferences([](auto& p) { p.DisableAutoUpdate = false; });
  EXPECT_EQ(op("start").Error, "");
  EXPECT_EQ(op("update-ready").Error, "VPN is active or updates are disabled")
      << "just started, no five quiet minutes yet";
  EXPECT_FALSE(host_->updateIdle());
}

// After a language change the session count stays at one; `Disabled` stops the engine; an
// unreadable file shows an "invalid preferences" error status.
TEST_F(HostTest, WatcherAppliesConnectionChangesOnly) {
  writePreferences([](auto& p) { p.Address = "127.0.0.1:1"; });
  startHost();
  ASSERT_TRUE(host_->engine().Busy());
  ASSERT_TRUE(eventually([&] { return session_.started->load() == 1; }));

  writePreferences([](auto& p) { p.Language = "hy"; });
  host_->watchPreferences();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session_.started->load(), 1) << "a language change never restarts";

  writePreferences([](auto& p) { p.Disabled = true; });
  host_->watchPreferences();
  EXPECT_FALSE(host_->engine().Busy());
  EXPECT_EQ(op("state").State.Status, "Выключено");

  ASSERT_FALSE(core::WriteFileAtomic(settings::prefPath(), core::as_bytes("{"), 0600, "t-"));
  host_->watchPreferences();
  EXPECT_EQ(op("state").State.Status.rfind("Ошибка: invalid preferences", 0), 0u);
}

// The session ignores the stop for 300 ms, so a 20 ms wait times out. A second wait with no limit
// returns once the session ends; it reports no error even though the session returned "late".
TEST(WaitStop, GivesUpOnAHungEngine) {
  std::atomic<bool> inSession{false};
  desktop::Client engine(desktop::EngineHooks{
      nullptr, [&](const core::Context&, core::ByteView, const desktop::Options&) {
        inSession = true;
        std::this_thread::sleep_for(300ms);  // ignores the stop for a while
        return core::Error::New("late");
      }});
  desktop::Options o;
  o.Address = "127.0.0.1:1";
  o.Fingerprint = std::string(64, 'a');
  o.Key = std::string(64, 'k');
  o.Name = "pc";
  o.PrivateKey = core::Bytes(64, 1);
  ASSERT_FALSE(engine.Start(o));
  ASSERT_TRUE(eventually([&] { return inSession.load(); }));
  EXPECT_EQ(waitStop(engine, 20ms).text(), "VPN shutdown timed out");
  EXPECT_FALSE(waitStop(engine));
  EXPECT_FALSE(engine.Busy());
}

}  // namespace
}  // namespace velmor::agent
