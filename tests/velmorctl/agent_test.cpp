// velmorctl against the real agent in a data root of its own: the whole path from the terminal to
// the engine and the preferences file, as an administrator would use it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_process.h"
#include "core/file.h"
#include "core/json.h"
#include "settings/preferences.h"
#include "program.h"

namespace velmor::velmorctl::testing {
namespace {

using agent::testing::AgentProcess;
using agent::testing::eventually;

const std::string kAgent = std::string(VELMOR_BINARY_DIR) + "/cmd/agent/agent";

class VelmorctlAgent : public ::testing::Test {
 protected:
  VelmorctlAgent() {
    char pattern[] = "/tmp/velmorctl-agent-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~VelmorctlAgent() override {
    agent_.reset();
    std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    // The build's deployment values, supplied per machine; the server address leads nowhere.
    ASSERT_FALSE(core::MakeDirectories(root_ + "/Orvantis/device", 0700));
    const std::string deployment = root_ + "/Orvantis/deployment.json";
    agent::testing::writeText(deployment, R"({"Address":"127.0.0.1:1","Fingerprint":")" +
                                              std::string(64, 'a') + R"(","Key":")" +
                                              std::string(64, 'b') + R"("})");
    ::chmod(deployment.c_str(), 0600);
    agent_ = std::make_unique<AgentProcess>(kAgent, root_);
  }

  void startAgent() {
    ASSERT_TRUE(agent_->start());
    ASSERT_TRUE(agent_->waitEndpoint()) << agent::testing::readText(root_ + "/agent.log");
  }

  ProgramRun run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--data-root", root_});
    std::filesystem::create_directories(root_ + "/scratch");
    return RunProgram(VelmorctlPath(), args, {"LANG=en_US.UTF-8"}, input, root_ + "/scratch");
  }

  desktop::State jsonState() {
    ProgramRun r = run({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    desktop::State s;
    EXPECT_FALSE(core::json::Decode(r.out, s)) << r.out;
    return s;
  }

  std::string root_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(VelmorctlAgent, UpDownAndStatus) {
  startAgent();
  desktop::State s = jsonState();
  EXPECT_TRUE(s.Busy) << s.Status;
  ProgramRun status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  const std::string first = status.out.substr(0, status.out.find('\n'));
  EXPECT_TRUE(first == "Connecting…" || first.starts_with("Reconnecting in ")) << status.out;
  EXPECT_NE(status.out.find("\nMY NETWORKS\n"), std::string::npos) << status.out;

  ProgramRun down = run({"down"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "Off\n");
  EXPECT_FALSE(jsonState().Busy);
  EXPECT_NE(agent::testing::readText(agent_->preferencesFile()).find("\"Disabled\": true"),
            std::string::npos);
  EXPECT_EQ(run({"status"}).out.substr(0, 4), "Off\n");

  ProgramRun up = run({"up"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Connecting…\n");
  EXPECT_TRUE(jsonState().Busy);

  // Network operations need the server, which this one never answers.
  ProgramRun create = run({"network", "create", "home", "--password-stdin"}, "secret-pass\n");
  EXPECT_EQ(create.status, 1);
  EXPECT_EQ(create.err, "velmorctl: Wait for the server connection first.\n");

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->wait(), 0);
  ProgramRun gone = run({"status"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err,
            "velmorctl: Velmor service is not running. Reinstall the client or start the "
            "VelmorClient service.\n");
}

TEST_F(VelmorctlAgent, SettingsReachTheRunningAgent) {
  // Only TCP, which a closed port refuses at once; the datagram carriers would wait out their
  // handshake timeouts first.
  agent::testing::writeText(agent_->preferencesFile(), R"({"Protocol": "tcp"})");
  startAgent();
  // The engine fails its sessions against a server that is not there, backing off further each
  // time; a restart with new connection settings begins again with the shortest wait.
  EXPECT_TRUE(eventually([&] { return jsonState().Status == "Переподключение через 4 сек…"; }));
  ProgramRun set = run({"settings", "set", "--server", "127.0.0.2:9", "--protocol", "tcp"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("Server address and port: 127.0.0.2:9\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return jsonState().Status == "Переподключение через 2 сек…"; }));
  settings::Preferences stored;
  ASSERT_FALSE(core::json::Decode(agent::testing::readText(agent_->preferencesFile()), stored));
  EXPECT_EQ(stored.Address, "127.0.0.2:9");
  EXPECT_EQ(stored.Protocol, "tcp");
  // A refused change stores nothing and tells why.
  const std::string before = agent::testing::readText(agent_->preferencesFile());
  ProgramRun refused =
      run({"settings", "set", "--protocol", "gre", "--proxy", "http", "--proxy-host", "proxy.lan"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "velmorctl: Proxy is available only in TCP/UDP and TCP modes\n");
  EXPECT_EQ(agent::testing::readText(agent_->preferencesFile()), before);
}

TEST_F(VelmorctlAgent, BrokenIdentityShowsUntilNewIP) {
  agent::testing::writeText(agent_->deviceDir() + "/identity.dat", "garbage");
  startAgent();
  ProgramRun status = run({"status"});
  EXPECT_EQ(status.out.rfind("Error: ", 0), 0u) << status.out;
  ProgramRun up = run({"up"});
  EXPECT_EQ(up.status, 1);
  ProgramRun renewed = run({"new-ip", "--yes"});
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.out.rfind("This computer is ready for a new IP.", 0), 0u) << renewed.out;
  EXPECT_EQ(run({"status"}).out.rfind("Error: ", 0), std::string::npos);
  EXPECT_TRUE(jsonState().Busy);
}

TEST_F(VelmorctlAgent, StaleEndpointOfAKilledAgent) {
  startAgent();
  agent_->signal(SIGKILL);
  agent_->wait();
  ASSERT_TRUE(std::filesystem::exists(agent_->endpointFile()));
  ProgramRun r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("velmorctl: Post \"http://127.0.0.1:", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmor::velmorctl::testing
