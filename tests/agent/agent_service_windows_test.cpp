// agent.exe as a Windows service, through the service control manager: registered with a data
// root of its own, started, serving its control interface, stopped with exit code 0 and deleted;
// a body that fails ends with service-specific exit code 1 and never runs; a start without the
// right to start is refused (and velmorctl says the service is not running); started outside
// the manager the program ends with status 1.
#include <gtest/gtest.h>

#include "core/win32.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/remote.h"
#include "agent/remote_endpoint.h"
#include "localize/text.h"
#include "support/directory_link_windows.h"
#include "support/temp_dir.h"
#include "windows_process.h"
#include "windows_service.h"

namespace velmor::agent {
namespace {

using namespace std::chrono_literals;
using testing::ServiceState;
using testing::WindowsService;

namespace fs = std::filesystem;

// Generous bounds that only keep a broken service from hanging the suite.
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 40s;
constexpr unsigned long kStopPendingWaitHintMs = 15000;

// Names carry the process id, so that parallel runs in one prefix never meet.
std::string uniqueName(const std::string& what) {
  static std::atomic<int> counter{0};
  return "velmor-test-" + what + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(counter++);
}

using ScratchDir = velmor::testing::TempDir;

std::string endpointFile(const std::string& dataRoot) {
  return dataRoot + "/Orvantis/device/control.json";
}

std::string agentProgram() { return testing::BuiltProgram("agent"); }
std::string velmorctlProgram() { return testing::BuiltProgram("velmorctl"); }

std::vector<std::string> agentArgs(const std::string& name, const std::string& dataRoot) {
  return {"-service-name", name, "-data-root", dataRoot};
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& program : {agentProgram(), velmorctlProgram()})
      if (!fs::exists(program)) GTEST_FAIL() << "not built: " << program;
  }
};

TEST_F(AgentServiceTest, RunsServesAndStopsWithExitCodeZero) {
  ScratchDir root;
  const std::string name = uniqueName("run");
  {
    auto service = WindowsService::Create(name, agentProgram(), agentArgs(name, root.path()));
    ASSERT_TRUE(service) << service.error().text();
    ASSERT_FALSE(service->Start());

    auto running = service->WaitFor(ServiceState::running, kStartLimit);
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_EQ(running->acceptedControls,
              static_cast<unsigned long>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

    // The endpoint is published before the service reports running, and it answers.
    ASSERT_TRUE(fs::exists(endpointFile(root.path())));
    Remote remote([file = endpointFile(root.path())] { return file; });
    Request state;
    state.Op = "state";
    const ControlResult answer = remote.exchangeContext(core::Context(), state);
    EXPECT_FALSE(answer.error) << answer.error.text();
    EXPECT_FALSE(answer.answer.State.Status.empty());
    const testing::ProgramRun status =
        testing::RunProgram(velmorctlProgram(), {"--data-root", root.path(), "status"});
    ASSERT_TRUE(status.started);
    EXPECT_EQ(status.exitCode, 0u) << status.output;

    // Interrogate answers with the status as it stands.
    auto interrogated = service->Control(SERVICE_CONTROL_INTERROGATE);
    ASSERT_TRUE(interrogated) << interrogated.error().text();
    EXPECT_EQ(interrogated->state, ServiceState::running);

    auto stopping = service->Stop();
    ASSERT_TRUE(stopping) << stopping.error().text();
    if (stopping->state == ServiceState::stopPending) {
      EXPECT_EQ(stopping->waitHintMs, kStopPendingWaitHintMs);
    }
    auto stopped = service->WaitFor(ServiceState::stopped, kStopLimit);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->win32ExitCode, 0u);
    EXPECT_EQ(stopped->serviceExitCode, 0u);
    EXPECT_FALSE(fs::exists(endpointFile(root.path())));

    EXPECT_FALSE(service->Delete());
  }
  auto gone = WindowsService::Open(name, testing::kServiceQueryStatus);
  EXPECT_FALSE(gone) << "service " << name << " still registered";
}

// Preferences found at start-up: the engine comes up with the service (and keeps trying an
// unreachable server) or stays off, and either way the service serves and stops with exit code 0.
struct StartUpPreferences {
  const char* name;
  const char* preferences;
  bool busy;
};

const StartUpPreferences kStartUpPreferences[] = {
    {"EngineKeepsTryingTheServer", R"({"Address":"127.0.0.1:1","Name":"wine"})", true},
    {"TurnedOff", R"({"Address":"127.0.0.1:1","Name":"wine","Disabled":true})", false},
};

class ServiceWithPreferences : public AgentServiceTest,
                               public ::testing::WithParamInterface<StartUpPreferences> {};

TEST_P(ServiceWithPreferences, ServesAndStopsWithExitCodeZero) {
  ScratchDir root;
  fs::create_directories(root.path() + "/Orvantis/device");
  // The deployment values the build leaves out; the server address leads nowhere.
  writeText(root.path() + "/Orvantis/deployment.json",
            R"({"Address":"127.0.0.1:1","Fingerprint":")" + std::string(64, 'a') + R"(","Key":")" +
                std::string(64, 'b') + R"("})");
  writeText(root.path() + "/Orvantis/device/preferences.json", GetParam().preferences);
  const std::string name = uniqueName("prefs");
  auto service = WindowsService::Create(name, agentProgram(), agentArgs(name, root.path()));
  ASSERT_TRUE(service) << service.error().text();
  ASSERT_FALSE(service->Start());
  auto running = service->WaitFor(ServiceState::running, kStartLimit);
  ASSERT_TRUE(running) << running.error().text();

  Remote remote([file = endpointFile(root.path())] { return file; });
  Request state;
  state.Op = "state";
  const ControlResult answer = remote.exchangeContext(core::Context(), state);
  ASSERT_FALSE(answer.error) << answer.error.text();
  EXPECT_EQ(answer.answer.State.Busy, GetParam().busy) << answer.answer.State.Status;
  if (!GetParam().busy) {
    EXPECT_EQ(answer.answer.State.Status, "") << "never started";
  }

  ASSERT_TRUE(service->Stop());
  auto stopped = service->WaitFor(ServiceState::stopped, kStopLimit);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->win32ExitCode, 0u);
  EXPECT_FALSE(fs::exists(endpointFile(root.path())));
}

INSTANTIATE_TEST_SUITE_P(AgentService, ServiceWithPreferences,
                         ::testing::ValuesIn(kStartUpPreferences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentServiceTest, ServiceRestartsWithANewEndpoint) {
  ScratchDir root;
  const std::string name = uniqueName("restart");
  auto service = WindowsService::Create(name, agentProgram(), agentArgs(name, root.path()));
  ASSERT_TRUE(service) << service.error().text();
  std::vector<std::string> endpoints;
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(service->Start());
    auto running = service->WaitFor(ServiceState::running, kStartLimit);
    ASSERT_TRUE(running) << running.error().text();
    std::ifstream in(endpointFile(root.path()), std::ios::binary);
    endpoints.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_TRUE(service->Stop());
    auto stopped = service->WaitFor(ServiceState::stopped, kStopLimit);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->win32ExitCode, 0u);
  }
  EXPECT_FALSE(endpoints[0].empty());
  EXPECT_NE(endpoints[0], endpoints[1]);
}

TEST_F(AgentServiceTest, DataRootWithANameOutsideASCII) {
  ScratchDir root;
  // Built from UTF-16, since this test program's own code page need not be UTF-8.
  const fs::path dataRoot = fs::path(root.path()) / L"\u0414\u0430\u043d\u043d\u044b\u0435 \u0570";
  fs::create_directories(dataRoot);
  const std::string name = uniqueName("utf8");
  auto service = WindowsService::Create(name, agentProgram(),
                                        agentArgs(name, core::Narrow(dataRoot.wstring())));
  ASSERT_TRUE(service) << service.error().text();
  ASSERT_FALSE(service->Start());
  auto running = service->WaitFor(ServiceState::running, kStartLimit);
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_TRUE(fs::exists(dataRoot / "Orvantis" / "device" / "control.json"));
  ASSERT_TRUE(service->Stop());
  auto stopped = service->WaitFor(ServiceState::stopped, kStopLimit);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->win32ExitCode, 0u);
}

// Data roots below which the control endpoint cannot be written or protected: the body fails
// before it is ready.
struct DamagedRoot {
  const char* name;
  // Damages the tree under root and names the data root to start with; links go in links.
  core::Error (*damage)(const ScratchDir& root, testing::DirectoryLinks& links,
                        std::string& dataRoot);
};

const DamagedRoot kDamagedRoots[] = {
    {"RootIsAFile",
     [](const ScratchDir& root, testing::DirectoryLinks&, std::string& dataRoot) {
       dataRoot = root.path() + "/not-a-directory";
       writeText(dataRoot, "");
       return core::Error();
     }},
    {"DeviceDirectoryIsAFile",
     [](const ScratchDir& root, testing::DirectoryLinks&, std::string& dataRoot) {
       dataRoot = root.path();
       fs::create_directories(root.path() + "/Orvantis");
       writeText(root.path() + "/Orvantis/device", "");
       return core::Error();
     }},
    {"LinkInsideTheDataDirectory",
     [](const ScratchDir& root, testing::DirectoryLinks& links, std::string& dataRoot) {
       dataRoot = root.path() + "/root";
       fs::create_directories(dataRoot + "/Orvantis/device");
       fs::create_directories(root.path() + "/elsewhere");
       return links.Make(dataRoot + "/Orvantis/device/cache", root.path() + "/elsewhere");
     }},
    {"DataDirectoryIsALink",
     [](const ScratchDir& root, testing::DirectoryLinks& links, std::string& dataRoot) {
       dataRoot = root.path() + "/root";
       fs::create_directories(dataRoot + "/Orvantis");
       fs::create_directories(root.path() + "/elsewhere");
       return links.Make(dataRoot + "/Orvantis/device", root.path() + "/elsewhere");
     }},
};

class DamagedDataRoot : public AgentServiceTest,
                        public ::testing::WithParamInterface<DamagedRoot> {};

TEST_P(DamagedDataRoot, EndsWithServiceSpecificExitCodeOne) {
  ScratchDir root;
  testing::DirectoryLinks links;  // after root: the links go first
  std::string dataRoot;
  ASSERT_FALSE(GetParam().damage(root, links, dataRoot));
  const std::string name = uniqueName("damaged");
  auto service = WindowsService::Create(name, agentProgram(), agentArgs(name, dataRoot));
  ASSERT_TRUE(service) << service.error().text();
  ASSERT_FALSE(service->Start());
  auto stopped = service->WaitFor(ServiceState::stopped, kStartLimit);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->win32ExitCode, testing::kServiceSpecificError);
  EXPECT_EQ(stopped->serviceExitCode, 1u);
  EXPECT_FALSE(fs::exists(endpointFile(dataRoot)));
}

INSTANTIATE_TEST_SUITE_P(AgentService, DamagedDataRoot, ::testing::ValuesIn(kDamagedRoots),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentServiceTest, StartWithoutTheRightIsRefused) {
  ScratchDir root;
  const std::string name = uniqueName("rights");
  auto service = WindowsService::Create(name, agentProgram(), agentArgs(name, root.path()));
  ASSERT_TRUE(service) << service.error().text();
  // A handle without SERVICE_START is what a user who may only look at the service holds.
  auto looker = WindowsService::Open(name, testing::kServiceQueryStatus);
  ASSERT_TRUE(looker) << looker.error().text();
  const core::Error refused = looker->Start();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.has_code(EACCES)) << refused.text();
  EXPECT_EQ(refused.text().rfind("start service " + name + ": ", 0), 0u) << refused.text();
  auto status = service->Query();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, ServiceState::stopped);
  EXPECT_FALSE(fs::exists(endpointFile(root.path())));

  // What the user then sees: the service is not running, and which one to start.
  fs::create_directories(root.path() + "/Orvantis/device");
  writeText(root.path() + "/Orvantis/device/preferences.json", R"({"Language":"en"})");
  const testing::ProgramRun velmorctl =
      testing::RunProgram(velmorctlProgram(), {"--data-root", root.path(), "status"});
  ASSERT_TRUE(velmorctl.started);
  EXPECT_EQ(velmorctl.exitCode, 1u);
  const std::string notRunning = localize::Text("en", ErrServiceNotRunning().text());
  EXPECT_NE(velmorctl.output.find(notRunning), std::string::npos) << velmorctl.output;
}

TEST_F(AgentServiceTest, StartedOutsideTheServiceManagerEndsWithStatusOne) {
  ScratchDir root;
  const testing::ProgramRun run =
      testing::RunProgram(agentProgram(), agentArgs(uniqueName("console"), root.path()));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_NE(run.output.find("start the service dispatcher"), std::string::npos) << run.output;
  // The body never ran.
  EXPECT_FALSE(fs::exists(endpointFile(root.path())));
}

}  // namespace
}  // namespace velmor::agent
