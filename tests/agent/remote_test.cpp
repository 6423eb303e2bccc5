/*
 * Tests Remote, the client that looks up a service's address and token in an endpoint file and
 * posts control requests to it over HTTP, using FakeControlServer to record each request and
 * return a scripted raw answer. The endpoint file is read again on every call, so a test switches
 * or removes the service by rewriting or deleting that file. The cases cover how endpoint files
 * are checked, how requests are built, how answers and HTTP failures become errors, the response
 * size limit, cancellation and time limits, and how Poll, Start, Stop, Action and NewIP change the
 * cached State, Snapshot and Answered. Each test gets its own temporary directory through the
 * fixture.
 */
#include "agent/remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "agent/remote_endpoint.h"
#include "agent/remote_http.h"
#include "core/file.h"
#include "core/json.h"
#include "fake_control_server.h"
#include "platform/environment.h"

namespace velmor::agent {
namespace {

using testing::FakeControlServer;
using testing::JsonAnswer;
using testing::ReceivedCall;
using testing::TestToken;
using testing::TextAnswer;

// A fresh directory under the system temp path, deleted with everything in it when the object is
// destroyed.
class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    // create_directory returns false when the name already exists, so the loop draws another
    // random suffix until it makes a directory of its own.
    for (;;) {
      auto candidate = base / ("velmor-remote-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        // generic_string gives forward slashes, which keeps file()'s "/" join consistent.
        path_ = candidate.generic_string();
        break;
      }
    }
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits until pred holds or a generous bound passes; the bound only keeps a broken test from
// hanging.
template <class Pred>
bool eventually(Pred pred) {
  // 1000 tries 10 ms apart bound the wait at about ten seconds; the last pred() gives the
  // condition one more check after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Only Status is set, so the result equals desktop::State{} in every other field.
desktop::State stateWithStatus(std::string status) {
  desktop::State s;
  s.Status = std::move(status);
  return s;
}

class AgentRemoteTest : public ::testing::Test {
 protected:
  // The endpoint file lives in this test's own directory, so tests never see each other's files.
  std::string endpointPath() const { return dir_.file("control.json"); }
  // The path is captured by value, so the function Remote holds returns the same path on every
  // call.
  Remote::EndpointPath pathFn() const {
    return [p = endpointPath()] { return p; };
  }
  void writeFile(const std::string& text) {
    // The file is written with mode 0600 and the "control-" prefix; the returned error is false on
    // success.
    ASSERT_FALSE(core::WriteFileAtomic(endpointPath(), core::as_bytes(text), 0600, "control-"));
  }

  TempDir dir_;
};

TEST_F(AgentRemoteTest, EndpointFileRules) {
  FakeControlServer server([](const ReceivedCall&) { return JsonAnswer({}); });
  // The port after the last colon belongs to a live server, so a file that was wrongly accepted
  // would produce a connection, which the check after the loop would count.
  const std::string port = server.Address().substr(server.Address().rfind(':') + 1);
  const std::string token = TestToken();
  // Builds the file the way a service would, from an encoded Endpoint record.
  auto file = [](const std::string& address, const std::string& tok) {
    return core::json::Encode(Endpoint{address, tok});
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const core::Error* want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, &ErrServiceNotRunning()},
      {"not JSON", std::string("control"), &ErrInvalidServiceEndpoint()},
      {"trailing data", file("127.0.0.1:" + port, token) + "x", &ErrInvalidServiceEndpoint()},
      {"wrong type", std::string(R"({"Address":1,"Token":"x"})"), &ErrInvalidServiceEndpoint()},
      {"non-loopback address", file("10.1.2.3:" + port, token), &ErrInvalidLocalEndpoint()},
      {"any address", file("0.0.0.0:" + port, token), &ErrInvalidLocalEndpoint()},
      {"IPv6 loopback", file("[::1]:" + port, token), &ErrInvalidLocalEndpoint()},
      {"no host", file(":" + port, token), &ErrInvalidLocalEndpoint()},
      {"no port", file("127.0.0.1", token), &ErrInvalidLocalEndpoint()},
      {"port out of range", file("127.0.0.1:65536", token), &ErrInvalidLocalEndpoint()},
      {"token of 63 characters", file("127.0.0.1:" + port, token.substr(1)),
       &ErrInvalidLocalEndpoint()},
      {"token of 65 characters", file("127.0.0.1:" + port, token + "0"),
       &ErrInvalidLocalEndpoint()},
      {"empty record", std::string("{}"), &ErrInvalidLocalEndpoint()},
      {"null", std::string("null"), &ErrInvalidLocalEndpoint()},
  };
  Remote remote(pathFn());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file so the "no file" case really has none and no content carries
    // over.
    std::filesystem::remove(endpointPath());
    if (c.content) writeFile(*c.content);
    auto result = remote.exchangeContext({}, controlRequest(kOpState));
    EXPECT_EQ(result.error.text(), c.want->text());
    // Every rejected file leaves the answer equal to an empty Response.
    EXPECT_EQ(result.answer, Response{});
  }
  // None of these calls reached the service.
  EXPECT_EQ(server.Connections(), 0);
}

// A directory at the endpoint path cannot be read as a file, and that counts as the service not
// running rather than as a bad endpoint.
TEST_F(AgentRemoteTest, UnreadableEndpointFileIsServiceNotRunning) {
  std::filesystem::create_directory(endpointPath());
  Remote remote(pathFn());
  EXPECT_EQ(remote.exchangeContext({}, controlRequest(kOpState)).error.text(),
            ErrServiceNotRunning().text());
}

TEST_F(AgentRemoteTest, PostsTheRequestWithTheBearerTokenOnAFreshConnection) {
  std::mutex mu;
  std::vector<ReceivedCall> calls;
  desktop::State answerState = stateWithStatus("Выключено");
  protocol::NetworkInfo home;
  home.ID = "n1";
  home.Name = "home";
  home.Role = "owner";
  home.Count = 1;
  answerState.Networks.push_back(home);
  // The handler runs on the server's thread, so the recorded calls are guarded by mu.
  FakeControlServer server([&](const ReceivedCall& c) {
    std::lock_guard lock(mu);
    calls.push_back(c);
    return JsonAnswer({answerState, ""});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  protocol::Action action;
  action.Op = "join";
  action.Name = "home";
  action.Password = "secret-password";
  auto first = remote.exchangeContext({}, controlRequest(kOpAction, action));
  ASSERT_FALSE(first.error) << first.error.text();
  EXPECT_EQ(first.answer.State, answerState);
  auto second = remote.exchangeContext({}, controlRequest(kOpState));
  ASSERT_FALSE(second.error);

  // Two calls and two connections: each call opened its own, in line with the Connection: close
  // header checked below.
  EXPECT_EQ(server.Connections(), 2);
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 2u);
  const ReceivedCall& c = calls[0];
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.path, "/control");
  EXPECT_EQ(c.authorization, "Bearer " + TestToken());
  EXPECT_NE(c.head.find("\r\nConnection: close"), std::string::npos);
  // Every request carries the three keys, the preferences all empty.
  EXPECT_EQ(c.body.rfind(R"({"Op":"action","Preferences":{"Protocol":"","Proxy":{)", 0), 0u)
      << c.body;
  // Action fields are encoded in a fixed order, starting with Seq 0 and an empty NetworkID, right
  // after the Op and empty preferences.
  EXPECT_NE(c.body.find(R"("Action":{"Seq":0,"Op":"join","NetworkID":"","Name":"home",)"),
            std::string::npos)
      << c.body;
  // The decoded action, password included, equals the one sent.
  EXPECT_EQ(c.decoded.Action, action);
  EXPECT_EQ(calls[1].decoded.Op, "state");
  // A state request still carries a default Action in its body.
  EXPECT_EQ(calls[1].decoded.Action, protocol::Action{});
}

// An operation error in a 200 answer comes back as the call's error with the state kept; any
// non-200 status, a 302 included, becomes "service access denied" and no state, whatever the body
// says.
TEST_F(AgentRemoteTest, AnswersAndTheirErrors) {
  const desktop::State shown = stateWithStatus("Ошибка: Имя компьютера: от 1 до 64 байт");
  struct Case {
    const char* name;
    std::string answer;
    std::string wantError;  // "" for none
    bool wantState;         // whether the decoded state comes back
  };
  // Encoded once so the chunked case below can split the same bytes.
  const std::string chunkedBody = core::json::Encode(Response{shown, ""});
  const std::vector<Case> cases = {
      {"success", JsonAnswer({shown, ""}), "", true},
      {"operation error keeps the response", JsonAnswer({shown, "Подключение уже работает"}),
       "Подключение уже работает", true},
      {"forbidden", TextAnswer(403, "forbidden\n"), "service access denied", false},
      {"bad request", TextAnswer(400, "invalid request\n"), "service access denied", false},
      {"not found", TextAnswer(404, "404 page not found\n"), "service access denied", false},
      {"redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1/\r\n\r\n",
       "service access denied", false},
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             char size[16];
             // The first chunk holds all but the last 5 bytes, its size in hex; for a 120-byte
             // body that is 115, written "73", followed by a chunk of 5 and the closing zero
             // chunk.
             std::snprintf(size, sizeof size, "%zx", chunkedBody.size() - 5);
             return std::string(size) + "\r\n" + chunkedBody.substr(0, chunkedBody.size() - 5) +
                    "\r\n5\r\n" + chunkedBody.substr(chunkedBody.size() - 5) + "\r\n0\r\n\r\n";
           }(),
       "", true},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\n" + core::json::Encode(Response{shown, ""}), "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, with the endpoint file rewritten to point at it.
    FakeControlServer server([&](const ReceivedCall&) { return c.answer; });
    server.WriteEndpoint(endpointPath(), TestToken());
    Remote remote(pathFn());
    auto result = remote.exchangeContext({}, controlRequest(kOpState));
    // A missing error compares as "", matching the cases that expect none.
    EXPECT_EQ(result.error ? result.error.text() : "", c.wantError);
    EXPECT_EQ(result.answer.State, c.wantState ? shown : desktop::State{});
  }
}

// Broken bodies: "hello" is not JSON, {"Error":1} (11 bytes) has the wrong type, a Content-Length
// of 100 with 12 bytes sent is cut short, an empty body, and an answer with no status line. Each
// must give an error and an empty Response.
TEST_F(AgentRemoteTest, BrokenBodiesAreErrorsWithAnEmptyResponse) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"wrong type", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"Error\":1}"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Error\":\"\"}"},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"no status line", "hello\r\n\r\n"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    // Named in the capture: clang 14, of the sanitizer build, cannot capture a binding.
    FakeControlServer server([&answer = answer](const ReceivedCall&) { return answer; });
    server.WriteEndpoint(endpointPath(), TestToken());
    Remote remote(pathFn());
    auto result = remote.exchangeContext({}, controlRequest(kOpState));
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.answer, Response{});
  }
}

TEST_F(AgentRemoteTest, ResponseIsReadThroughSixteenMebibytes) {
  // A response whose JSON ends exactly at the limit decodes, whatever follows it; one that runs
  // a byte past the limit fails.
  auto answerOfSize = [](std::size_t jsonBytes, std::size_t trailing) {
    // open is 20 characters and close is 14, together the 34 subtracted at the check below.
    const std::string open = R"({"State":{"Status":")", close = R"("},"Error":""})";
    // The JSON is exactly jsonBytes long, with x's filling the Status string.
    std::string body = open + std::string(jsonBytes - open.size() - close.size(), 'x') + close;
    // Content-Length covers the trailing bytes too, so the answer goes beyond the limit; in the
    // first case everything after the JSON lies past kMaxResponseBytes.
    body += std::string(trailing, ' ') + "garbage";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::size_t jsonBytes;
    std::size_t trailing;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ends at the limit, followed by more", kMaxResponseBytes, 1024, true},
      {"one byte past the limit", kMaxResponseBytes + 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = answerOfSize(c.jsonBytes, c.trailing);
    FakeControlServer server([&](const ReceivedCall&) { return answer; });
    server.WriteEndpoint(endpointPath(), TestToken());
    Remote remote(pathFn());
    auto result = remote.exchangeContext({}, controlRequest(kOpState));
    EXPECT_EQ(!result.error, c.ok) << result.error.text();
    if (c.ok) {
      // Status length is the JSON length minus the 34 characters of the wrapping.
      EXPECT_EQ(result.answer.State.Status.size(), c.jsonBytes - 34);
    }
  }
}

TEST_F(AgentRemoteTest, RefusedConnectionComesBackAsItIs) {
  std::string address;
  {
    // The server is destroyed at the end of this block, so its address has no listener when the
    // call is made.
    FakeControlServer gone([](const ReceivedCall&) { return std::string(); });
    address = gone.Address();
  }
  ASSERT_FALSE(core::WriteFileAtomic(
      endpointPath(), core::as_bytes(core::json::Encode(Endpoint{address, TestToken()})), 0600,
      "control-"));
  Remote remote(pathFn());
  auto result = remote.exchangeContext({}, controlRequest(kOpState));
  ASSERT_TRUE(result.error);
  // The error text begins with the method and URL, and the connection error's code is kept beneath
  // it.
  EXPECT_EQ(result.error.text().rfind("Post \"http://" + address + "/control\": ", 0), 0u)
      << result.error.text();
  EXPECT_TRUE(result.error.has_code(ECONNREFUSED)) << result.error.text();
  EXPECT_EQ(result.answer, Response{});
}

// A service that accepts and never answers: the caller's context ends the call.
TEST_F(AgentRemoteTest, CallEndsWithItsContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeControlServer server([&](const ReceivedCall&) {
    std::unique_lock lock(mu);
    // The handler blocks until release, so the call can only end through the caller's context.
    cv.wait(lock, [&] { return release; });
    return std::string();
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    // Cancels only once the connection is accepted, so the cancellation interrupts a call already
    // in progress.
    eventually([&] { return server.Connections() == 1; });
    ctx.Cancel();
  });
  auto result = remote.exchangeContext(ctx, controlRequest(kOpState));
  canceller.join();
  EXPECT_TRUE(core::is_cancelled(result.error)) << result.error.text();
  {
    // Releasing the handler lets the server's thread finish before the server is destroyed.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST_F(AgentRemoteTest, WholeCallIsBoundedByItsTimeLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeControlServer server([&](const ReceivedCall&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return std::string();
  });
  // A direct PostJSON with a 200 ms limit for the whole call and a 1024-byte response limit,
  // against a server that never answers.
  HttpPost post{
      server.Address(), "/control", "Bearer x", "{}", std::chrono::milliseconds(200), 1024};
  auto answer = PostJSON({}, post);
  ASSERT_FALSE(answer);
  // The call ends with a deadline error, not a cancellation.
  EXPECT_TRUE(core::is_deadline(answer.error())) << answer.error().text();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST_F(AgentRemoteTest, EndpointFileIsReadForEveryCall) {
  auto answering = [](std::string status) {
    return [status](const ReceivedCall&) { return JsonAnswer({stateWithStatus(status), ""}); };
  };
  // One Remote serves both servers: only the endpoint file tells it which one to call.
  FakeControlServer first(answering("first")), second(answering("second"));
  Remote remote(pathFn());
  first.WriteEndpoint(endpointPath(), TestToken());
  EXPECT_EQ(remote.exchangeContext({}, controlRequest(kOpState)).answer.State.Status, "first");
  second.WriteEndpoint(endpointPath(), TestToken());
  EXPECT_EQ(remote.exchangeContext({}, controlRequest(kOpState)).answer.State.Status, "second");
}

TEST_F(AgentRemoteTest, DefaultEndpointIsUnderTheProcessProgramData) {
  // The process-wide ProgramData is saved here and set back at the end, so later tests see the
  // original.
  const std::string saved = platform::ProgramData();
  platform::SetProgramData(dir_.path());
  ASSERT_FALSE(core::MakeDirectories(dir_.file("Orvantis/device"), 0700));
  // The default endpoint path lies in a device subdirectory under ProgramData; a
  // default-constructed Remote calls the service found there.
  EXPECT_EQ(endpointFilePath(), dir_.file("Orvantis/device/control.json"));
  FakeControlServer server([](const ReceivedCall&) {
    return JsonAnswer({stateWithStatus("found"), ""});
  });
  server.WriteEndpoint(dir_.file("Orvantis/device/control.json"), TestToken());
  Remote remote;
  EXPECT_EQ(remote.exchangeContext({}, controlRequest(kOpState)).answer.State.Status, "found");
  platform::SetProgramData(saved);
}

// With no endpoint file, the poller sets Status to the not-running error text and clears Busy and
// Connected; Poll runs until its context is cancelled.
TEST_F(AgentRemoteTest, PollerShowsTheServiceNotRunning) {
  Remote remote(pathFn());
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread poller([&] { remote.Poll(ctx); });
  EXPECT_TRUE(eventually([&] { return !remote.State().Status.empty(); }));
  desktop::State s = remote.State();
  EXPECT_EQ(s.Status, ErrServiceNotRunning().text());
  EXPECT_FALSE(s.Busy);
  EXPECT_FALSE(s.Connected);
  ctx.Cancel();
  poller.join();
}

TEST_F(AgentRemoteTest, PollerFollowsTheService) {
  // Each answer numbers itself, so the status shows how many polls have been made.
  std::atomic<int> n{0};
  FakeControlServer server([&](const ReceivedCall&) {
    desktop::State s = stateWithStatus("poll " + std::to_string(++n));
    s.Busy = true;
    return JsonAnswer({s, ""});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  EXPECT_EQ(remote.State(), desktop::State{});  // created empty
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread poller([&] { remote.Poll(ctx); });
  // Seeing "poll 2" shows that the poller repeats its call.
  EXPECT_TRUE(eventually([&] { return remote.State().Status == "poll 2"; }));
  EXPECT_TRUE(remote.State().Busy);
  // The service goes away: the next poll shows why.
  std::filesystem::remove(endpointPath());
  // A failed poll replaces the cached state instead of keeping the last answer, which is why Busy
  // goes back to false.
  EXPECT_TRUE(eventually([&] { return remote.State().Status == ErrServiceNotRunning().text(); }));
  EXPECT_FALSE(remote.State().Busy);
  ctx.Cancel();
  poller.join();
}

// The snapshot is one object per answer: the window tells from the pointer alone whether
// anything arrived since it last looked.
TEST_F(AgentRemoteTest, SnapshotChangesOnlyWithAnAnswer) {
  FakeControlServer server([&](const ReceivedCall&) {
    return JsonAnswer({stateWithStatus("after new-ip"), ""});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  // Before any answer, Snapshot is already a non-null pointer to an empty state, and repeated
  // calls return that same pointer.
  auto first = remote.Snapshot();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, desktop::State{});
  EXPECT_EQ(remote.Snapshot(), first);
  ASSERT_FALSE(remote.NewIP());
  auto second = remote.Snapshot();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Status, "after new-ip");
  EXPECT_EQ(first->Status, "") << "a snapshot already handed out never changes";
}

// While a poll is in flight, a successful NewIP makes the poller drop that poll's answer and ask
// again at once.
TEST_F(AgentRemoteTest, NewIPDiscardsThePollInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  int statesSeen = 0;
  bool releaseFirst = false, releaseSecond = false;
  // new-ip answers at once. State calls are numbered: the first blocks until releaseFirst and says
  // "old address", the second blocks until releaseSecond, and any later one answers "new address"
  // at once.
  FakeControlServer server([&](const ReceivedCall& c) {
    std::unique_lock lock(mu);
    if (c.decoded.Op == "new-ip") return JsonAnswer({stateWithStatus("after new-ip"), ""});
    int mine = ++statesSeen;
    // Wakes the test thread waiting for statesSeen to rise.
    cv.notify_all();
    if (mine == 1) {
      cv.wait(lock, [&] { return releaseFirst; });
      return JsonAnswer({stateWithStatus("old address"), ""});
    }
    if (mine == 2) cv.wait(lock, [&] { return releaseSecond; });
    return JsonAnswer({stateWithStatus("new address"), ""});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread poller([&] { remote.Poll(ctx); });
  {
    std::unique_lock lock(mu);
    // Waits until the poller's first state call is held in the handler.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return statesSeen == 1; }));
  }
  // NewIP runs while that poll is blocked, and its answer replaces the state at once.
  ASSERT_FALSE(remote.NewIP());
  EXPECT_EQ(remote.State().Status, "after new-ip");
  {
    std::unique_lock lock(mu);
    releaseFirst = true;
    cv.notify_all();
    // The poller asks again without waiting out its interval; its first answer is gone.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return statesSeen == 2; }));
  }
  // A second state call arrives only after the poller has handled the first answer, so at this
  // point "old address" has been received and dropped.
  EXPECT_EQ(remote.State().Status, "after new-ip");
  {
    std::lock_guard lock(mu);
    releaseSecond = true;
  }
  cv.notify_all();
  // The second poll's answer is not dropped and becomes the state.
  EXPECT_TRUE(eventually([&] { return remote.State().Status == "new address"; }));
  ctx.Cancel();
  poller.join();
}

TEST_F(AgentRemoteTest, StartRefusedShowsTheServiceState) {
  const desktop::State refused = stateWithStatus("Ошибка: Имя компьютера: от 1 до 64 байт");
  FakeControlServer server([&](const ReceivedCall& c) {
    // Any op but start gets a 400, so the test depends on Start sending only a start request.
    if (c.decoded.Op != "start") return TextAnswer(400, "invalid request\n");
    return JsonAnswer({refused, "Имя компьютера: от 1 до 64 байт"});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  desktop::Options options;
  options.Name = "ignored";
  core::Error err = remote.Start(options);
  // The error is the service's own message from the answer body, and the cache takes the state
  // sent with the refusal.
  EXPECT_EQ(err.text(), "Имя компьютера: от 1 до 64 байт");
  EXPECT_EQ(remote.State(), refused);
}

TEST_F(AgentRemoteTest, StartThatFailsToCallEmptiesTheCache) {
  desktop::State running = stateWithStatus("В сети · защищённое соединение");
  running.Busy = running.Connected = true;
  FakeControlServer server([&](const ReceivedCall&) { return JsonAnswer({running, ""}); });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  ASSERT_FALSE(remote.Start({}));
  EXPECT_EQ(remote.State(), running);
  // With the file gone, Start cannot call the service at all: it reports not running and resets
  // the cache to an empty state.
  std::filesystem::remove(endpointPath());
  EXPECT_EQ(remote.Start({}).text(), ErrServiceNotRunning().text());
  EXPECT_EQ(remote.State(), desktop::State{});
}

TEST_F(AgentRemoteTest, StopReturnsAtOnceAndSendsStop) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ops;
  FakeControlServer server([&](const ReceivedCall& c) {
    std::unique_lock lock(mu);
    ops.push_back(c.decoded.Op);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return JsonAnswer({stateWithStatus("Выключено"), ""});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  {
    Remote remote(pathFn());
    // Stop sends "stop" but does not wait for the answer, which the handler holds back until
    // release.
    remote.Stop();  // returns although the service has not answered
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ops.size() == 1; }));
    EXPECT_EQ(ops[0], "stop");
    EXPECT_EQ(remote.State(), desktop::State{});  // the answer does not touch the cache
    // Releasing inside the scope lets the handler answer before remote goes out of scope.
    release = true;
    cv.notify_all();
  }
}

TEST_F(AgentRemoteTest, ActionReturnsTheServiceErrorAndLeavesTheCache) {
  ReceivedCall seen;
  std::mutex mu;
  FakeControlServer server([&](const ReceivedCall& c) {
    std::lock_guard lock(mu);
    seen = c;
    return JsonAnswer({stateWithStatus("Выключено"), "Нет соединения с сервером"});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  protocol::Action kick;
  kick.Op = "kick";
  kick.NetworkID = "n1";
  kick.TargetID = "d1";
  // Action returns the service's error text; the state in that answer is not cached.
  EXPECT_EQ(remote.Action(kick).text(), "Нет соединения с сервером");
  EXPECT_EQ(remote.State(), desktop::State{});
  std::lock_guard lock(mu);
  // The request goes out as an "action" op carrying the kick unchanged.
  EXPECT_EQ(seen.decoded.Op, "action");
  EXPECT_EQ(seen.decoded.Action, kick);
}

TEST_F(AgentRemoteTest, NewIPFailureLeavesTheCache) {
  FakeControlServer server([&](const ReceivedCall& c) {
    if (c.decoded.Op == "start") return JsonAnswer({stateWithStatus("Подключение…"), ""});
    return JsonAnswer({stateWithStatus("whatever"), "VPN shutdown timed out"});
  });
  server.WriteEndpoint(endpointPath(), TestToken());
  Remote remote(pathFn());
  ASSERT_FALSE(remote.Start({}));
  // A failed NewIP leaves the cache holding the earlier start answer, not the "whatever" state
  // from the failed answer.
  EXPECT_EQ(remote.NewIP().text(), "VPN shutdown timed out");
  EXPECT_EQ(remote.State().Status, "Подключение…");
}

// Only a state the service gave is an answer: not the empty cache before the first one and not
// what stands in for a call that failed. A refused start still brings the service's own state.
TEST_F(AgentRemoteTest, AnsweredHoldsOnlyTheServicesOwnStates) {
  std::atomic<bool> refuse{false};
  FakeControlServer server([&](const ReceivedCall& c) {
    if (c.decoded.Op == "start" && refuse)
      return JsonAnswer({stateWithStatus("refused"), "Подключение уже работает"});
    // Echoes the op as the status, so Answered's Status names the request that produced it.
    return JsonAnswer({stateWithStatus(c.decoded.Op), ""});
  });
  // up points the endpoint file at the server and down deletes it.
  auto up = [&] { server.WriteEndpoint(endpointPath(), TestToken()); };
  auto down = [&] { std::filesystem::remove(endpointPath()); };
  Remote remote(pathFn());
  struct Step {
    const char* name;
    std::function<void()> act;
    std::optional<std::string> answered;  // the answer's Status; none when there is none
  };
  // Each step acts and then checks Answered's Status against the expected value, and checks that
  // Answered, when set, is the same object as Snapshot.
  const Step steps[] = {
      {"created", [] {}, std::nullopt},
      {"start without the service", [&] { EXPECT_TRUE(remote.Start({})); }, std::nullopt},
      {"start",
       [&] {
         up();
         EXPECT_FALSE(remote.Start({}));
       },
       "start"},
      {"start refused",
       [&] {
         refuse = true;
         EXPECT_TRUE(remote.Start({}));
       },
       "refused"},
      {"start that could not call",
       [&] {
         down();
         // A Start that cannot reach the service clears Answered, even though the refused start
         // before it had set one.
         EXPECT_TRUE(remote.Start({}));
       },
       std::nullopt},
      {"new ip",
       [&] {
         up();
         EXPECT_FALSE(remote.NewIP());
       },
       "new-ip"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    auto answered = remote.Answered();
    EXPECT_EQ(answered ? std::optional(answered->Status) : std::nullopt, step.answered);
    if (answered) {
      EXPECT_EQ(answered, remote.Snapshot());
    }
  }
  // The poller's answers count, its failures do not.
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread poller([&] { remote.Poll(ctx); });
  // Poll sends "state" requests, so this status marks the first poll answer.
  EXPECT_TRUE(eventually([&] { return remote.Snapshot()->Status == "state"; }));
  EXPECT_EQ(remote.Answered(), remote.Snapshot());
  down();
  // While the service is down, Answered is null even though Snapshot holds the not-running state.
  EXPECT_TRUE(eventually([&] { return remote.Answered() == nullptr; }));
  EXPECT_EQ(remote.Snapshot()->Status, ErrServiceNotRunning().text());
  up();
  EXPECT_TRUE(eventually([&] { return remote.Answered() != nullptr; }));
  EXPECT_EQ(remote.Answered()->Status, "state");
  ctx.Cancel();
  poller.join();
}

}  // namespace
}  // namespace velmor::agent
