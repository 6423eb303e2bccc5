// The agent program from the outside: its own data root, control.json read from disk, and curl
// against /control as any local program would drive it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_process.h"
#include "core/file.h"
#include "support/temp_dir.h"

namespace velmor::agent {
namespace {

using testing::AgentProcess;
using testing::curlCall;
using testing::eventually;
using testing::HttpAnswer;

// The agent binary built alongside the tests.
const std::string kAgent = std::string(VELMOR_BINARY_DIR) + "/cmd/agent/agent";

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test drives the agent through curl, so without it they are skipped, not failed.
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    // The deployment values the build leaves out; the server address leads nowhere.
    ASSERT_FALSE(core::MakeDirectories(dir_.path() + "/Orvantis/device", 0700));
    // Each field is filled with 64 repeated characters. The address is port 1 on loopback, so the
    // agent never reaches a server.
    testing::writeText(dir_.path() + "/Orvantis/deployment.json",
                       R"({"Address":"127.0.0.1:1","Fingerprint":")" + std::string(64, 'a') +
                           R"(","Key":")" + std::string(64, 'b') + R"("})");
    ::chmod((dir_.path() + "/Orvantis/deployment.json").c_str(), 0600);
  }

  // Starts the agent and reads its endpoint.
  void startAgent() {
    ASSERT_TRUE(agent_.start());
    auto ep = agent_.waitEndpoint();
    // On a timeout the agent's log is printed with the failure.
    ASSERT_TRUE(ep) << testing::readText(dir_.path() + "/agent.log");
    ep_ = *ep;
  }

  HttpAnswer post(const std::string& body) {
    return curlCall(dir_.path(), ep_.Address, "POST", "/control", "Bearer " + ep_.Token, body);
  }
  Response op(const std::string& name) {
    // Each operation is sent with empty Preferences and Action objects.
    const HttpAnswer a = post(R"({"Op":")" + name + R"(","Preferences":{},"Action":{}})");
    EXPECT_EQ(a.status, 200) << a.body;
    Response r;
    // EXPECT rather than ASSERT: op still returns a default Response, so the caller's checks
    // report the failure too.
    EXPECT_FALSE(core::json::Decode(a.body, r)) << a.body;
    return r;
  }

  velmor::testing::TempDir dir_;
  AgentProcess agent_{kAgent, dir_.path()};
  Endpoint ep_;
};

TEST_F(AgentProcessTest, PublishesAPrivateEndpointAndRemovesItOnStop) {
  startAgent();
  struct stat st {};
  ASSERT_EQ(::stat(agent_.endpointFile().c_str(), &st), 0);
  // The endpoint file may be read only by its owner, and its directory entered only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(agent_.deviceDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The control interface listens on loopback only.
  EXPECT_EQ(ep_.Address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(ep_.Token.size(), 64u);
  // The token is 64 lower-case hexadecimal characters.
  EXPECT_EQ(ep_.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string text = testing::readText(agent_.endpointFile());
  // The file holds exactly the compact encoding of the endpoint read from it.
  EXPECT_EQ(text, core::json::Encode(ep_)) << "compact, no trailing newline";
  // The token must never appear in the log, before or after the stop.
  EXPECT_EQ(testing::readText(dir_.path() + "/agent.log").find(ep_.Token), std::string::npos);

  // SIGTERM ends the agent with status 0 and removes the endpoint file.
  agent_.signal(SIGTERM);
  EXPECT_EQ(agent_.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(agent_.endpointFile()));
  EXPECT_EQ(testing::readText(dir_.path() + "/agent.log").find(ep_.Token), std::string::npos);

  // Every start makes a new port and a new token.
  const Endpoint first = ep_;
  // wait reset the process id, so the same AgentProcess can start the agent again.
  startAgent();
  EXPECT_NE(ep_.Token, first.Token);
  // SIGINT ends it the same way as SIGTERM.
  agent_.signal(SIGINT);
  EXPECT_EQ(agent_.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(agent_.endpointFile()));
}

TEST_F(AgentProcessTest, AnswersWithTheRightStatusAndBody) {
  startAgent();
  const std::string token = ep_.Token;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
    int status;
    std::string answer;  // exact body, unless empty
  };
  const std::string state = R"({"Op":"state"})";
  const std::string oversized =
      R"({"Op":"state","Action":{"Name":")" + std::string(9000, 'x') + "\"}}";
  // The cases show that the token is checked before the body: an oversized body without the token
  // gets 403, not 400. The scheme and spacing of the header must match exactly.
  const std::vector<Case> cases = {
      {"GET with the token", "GET", "/control", "Bearer " + token, "", 403, "forbidden\n"},
      {"lower-case scheme", "POST", "/control", "bearer " + token, state, 403, "forbidden\n"},
      {"extra space", "POST", "/control", "Bearer  " + token, state, 403, "forbidden\n"},
      {"no header", "POST", "/control", "", state, 403, "forbidden\n"},
      {"other token", "POST", "/control", "Bearer " + std::string(64, 'f'), state, 403,
       "forbidden\n"},
      {"broken body", "POST", "/control", "Bearer " + token, "{\"Op\":", 400, "invalid request\n"},
      {"wrong type", "POST", "/control", "Bearer " + token, R"({"Op":true})", 400,
       "invalid request\n"},
      {"oversized body", "POST", "/control", "Bearer " + token, oversized, 400,
       "invalid request\n"},
      {"oversized body without the token", "POST", "/control", "", oversized, 403, "forbidden\n"},
      // Only the first value is read; what trails it, however long, is never looked at.
      {"long body whose value ends early", "POST", "/control", "Bearer " + token,
       state + std::string(20000, ' ') + "trailing", 200, ""},
      {"other path", "POST", "/other", "Bearer " + token, state, 404, ""},
      {"lower-case key", "POST", "/control", "Bearer " + token, R"({"op":"state"})", 200, ""},
  };
  // Each case is checked without stopping at the first failure, so one run reports all of them.
  for (const auto& tc : cases) {
    const HttpAnswer a =
        curlCall(dir_.path(), ep_.Address, tc.method, tc.path, tc.authorization, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.body;
    // An empty expected answer means only the status is checked.
    if (!tc.answer.empty()) {
      EXPECT_EQ(a.body, tc.answer) << tc.name;
    }
  }

  // Keys match in any case, but the operation's value does not: "State" is answered with 200 and
  // an error in the body.
  const HttpAnswer a = post(R"({"Op":"State"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.back(), '\n');
  Response r;
  ASSERT_FALSE(core::json::Decode(a.body, r));
  EXPECT_EQ(r.Error, "unknown control operation");
}

TEST_F(AgentProcessTest, StopStartAndActionThroughTheControlInterface) {
  startAgent();
  Response r = op("state");
  // Right after start the agent is turned on and reports Busy with no error.
  EXPECT_TRUE(r.State.Busy) << r.State.Status;
  EXPECT_EQ(r.Error, "");

  r = op("action");
  // With no server reachable, an action fails with the agent's no-connection error text.
  EXPECT_EQ(r.Error, "Нет соединения с сервером");

  r = op("stop");
  EXPECT_EQ(r.Error, "");
  r = op("state");
  EXPECT_FALSE(r.State.Busy);
  EXPECT_EQ(r.State.Status, "Выключено");
  // Stopping persists the setting in the preferences file, written with a space after the colon.
  EXPECT_NE(testing::readText(agent_.preferencesFile()).find("\"Disabled\": true"),
            std::string::npos);
  // update-ready succeeds only while the VPN is off; once started, it answers with the refusal.
  EXPECT_EQ(op("update-ready").Error, "");

  r = op("start");
  EXPECT_EQ(r.Error, "");
  EXPECT_TRUE(r.State.Busy);
  EXPECT_EQ(op("update-ready").Error, "VPN is active or updates are disabled");

  agent_.signal(SIGTERM);
  EXPECT_EQ(agent_.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(agent_.endpointFile()));
}

TEST_F(AgentProcessTest, PreferencesEditedByAnotherProcessAreApplied) {
  startAgent();
  ASSERT_TRUE(op("state").State.Busy);
  // Another program turns the VPN off by rewriting the file; the watcher notices.
  testing::replaceText(agent_.preferencesFile(), R"({"Disabled": true})");
  // Another process replacing the file is picked up without any control call, so this polls until
  // the state changes.
  EXPECT_TRUE(eventually([&] {
    const Response r = op("state");
    return !r.State.Busy && r.State.Status == "Выключено";
  }));
  testing::replaceText(agent_.preferencesFile(), R"({"Disabled": false})");
  EXPECT_TRUE(eventually([&] { return op("state").State.Busy; }));
  // A damaged file shows as the status until it is repaired.
  testing::replaceText(agent_.preferencesFile(), "{");
  // An unparsable file shows as an error status starting with "invalid preferences"…
  EXPECT_TRUE(eventually(
      [&] { return op("state").State.Status.rfind("Ошибка: invalid preferences", 0) == 0; }));
  testing::replaceText(agent_.preferencesFile(), R"({"Disabled": false})");
  // …and a valid file written over it clears the error again.
  EXPECT_TRUE(eventually([&] { return op("state").State.Status.rfind("Ошибка", 0) != 0; }));
}

TEST_F(AgentProcessTest, BrokenIdentityIsReportedUntilNewIP) {
  // A damaged identity is written before the first start; SetUp created the device directory.
  testing::writeText(agent_.deviceDir() + "/identity.dat", "garbage");
  startAgent();
  Response r = op("state");
  EXPECT_EQ(r.State.Status.rfind("Ошибка: ", 0), 0u) << r.State.Status;
  EXPECT_FALSE(r.State.Busy);
  r = op("start");
  // A start retries the broken identity and fails with the same kind of error.
  EXPECT_EQ(r.State.Status.rfind("Ошибка: ", 0), 0u) << "every start fails the same way";

  // new-ip replaces the identity, so the error is gone, the agent is Busy again and identity.dat
  // now holds other content.
  r = op("new-ip");
  EXPECT_EQ(r.Error, "");
  EXPECT_TRUE(r.State.Busy);
  EXPECT_EQ(r.State.Status.rfind("Ошибка", 0), std::string::npos) << r.State.Status;
  EXPECT_NE(testing::readText(agent_.deviceDir() + "/identity.dat"), "garbage");
}

TEST_F(AgentProcessTest, UntrustedDeploymentSettingsShowInTheLogAndTheStatus) {
  const std::string path = dir_.path() + "/Orvantis/deployment.json";
  ::chmod(path.c_str(), 0666);
  // The deployment file was made writable by everyone just above, which the agent refuses to use.
  startAgent();
  // The same message, with the file's path, appears in the status on every start and in the log.
  const std::string want = "deployment settings " + path + ": writable by other users";
  const Response r = op("state");
  EXPECT_EQ(r.State.Status, "Ошибка: " + want);
  EXPECT_FALSE(r.State.Busy);
  EXPECT_EQ(op("start").State.Status, "Ошибка: " + want) << "every start fails the same way";
  EXPECT_NE(testing::readText(dir_.path() + "/agent.log").find(want), std::string::npos);
}

TEST_F(AgentProcessTest, TurnedOffAtStartUpStillServes) {
  testing::writeText(agent_.preferencesFile(), R"({"Disabled": true})");
  startAgent();
  const Response r = op("state");
  EXPECT_FALSE(r.State.Busy);
  // Turned off at start-up, the status is empty, unlike the status after a stop, yet the agent
  // still answers.
  EXPECT_EQ(r.State.Status, "");
  // SIGPWR also ends the agent with status 0.
  agent_.signal(SIGPWR);
  EXPECT_EQ(agent_.wait(), 0);
}

TEST_F(AgentProcessTest, UnknownFlagPrintsUsage) {
  // An unknown flag ends with status 2 and prints the usage with each flag's description.
  const auto r = testing::runProgram({kAgent, "-no-such-flag"}, dir_.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Override ProgramData root for isolated deployments"), std::string::npos);
  EXPECT_NE(r.out.find("Service name"), std::string::npos);
}

TEST_F(AgentProcessTest, BodyFailingBeforeReadyEndsWithStatusOne) {
  // A data root that is a file: nothing can be created below it.
  const std::string file = dir_.path() + "/not-a-directory";
  // A plain file serves as the data root, so nothing can be created below it.
  testing::writeText(file, "");
  // The log goes into the test directory, because the broken root cannot hold one.
  AgentProcess broken(kAgent, file, dir_.path() + "/broken.log");
  ASSERT_TRUE(broken.start());
  // Failing before the endpoint is published ends the process with status 1, not by a signal.
  EXPECT_EQ(broken.wait(), 1);
}

}  // namespace
}  // namespace velmor::agent
