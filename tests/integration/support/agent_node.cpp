/*
 * Drives one agent program inside its namespace for a test. install prepares the data root, the
 * adapter and its record and the settings before the first start; start launches the agent and
 * polls its state through velmorctl until it answers; stop and restart end it with SIGTERM. ctl,
 * run and ping all execute inside the same namespace. Every start writes to one log file beside
 * the data root, and each failure report ends with its tail.
 */
#include "agent_node.h"

#include <signal.h>

#include "coordinator_server.h"
#include "core/file.h"
#include "core/json.h"
#include "wait.h"

namespace velmor::integration {

namespace {

// Start-up is loading a key and binding a loopback port.
constexpr auto kControlGuard = 60s;

}  // namespace

// logPath_ is built from dataRoot_, which is declared before it and so already set; the log sits
// next to the data root, not inside it.
AgentNode::AgentNode(std::string name, std::unique_ptr<Namespace> ns, std::string underlayAddress,
                     std::string dataRoot)
    : name_(std::move(name)),
      ns_(std::move(ns)),
      underlayAddress_(std::move(underlayAddress)),
      dataRoot_(std::move(dataRoot)),
      logPath_(dataRoot_ + ".log") {}

AgentNode::~AgentNode() {
  // A clean stop takes the adapter down and removes control.json; kill only when it hangs.
  if (agent_.running()) agent_.stop(SIGTERM);
}

core::Error AgentNode::install(const std::string& deploymentFile, const std::string& server,
                               const std::string& protocol) {
  // deployment.json goes into the parent of deviceDir, so creating deviceDir first gives both
  // written files a folder.
  if (auto e = core::MakeDirectories(deviceDir(), 0700)) return e;
  auto deployment = core::ReadFile(deploymentFile);
  if (!deployment) return deployment.error();
  if (auto e = core::WriteFileAtomic(dataRoot_ + "/Orvantis/deployment.json", *deployment, 0600,
                                     ".deployment-"))
    return e;
  // The adapter exists in the namespace before its record is written; a failure of the tool ends
  // install with its output.
  auto adapter = ns_->run({adapterToolPath(), "create", kAdapter});
  if (!adapter.ok()) return core::Error::New("velmor-adapter create: " + adapter.describe());
  // Byte for byte what install.sh writes for a new interface.
  const std::string record = std::string(R"({"Interface":")") + kAdapter + R"(","LastIP":""})";
  if (auto e = core::WriteFileAtomic(deviceDir() + "/adapter.json", core::as_bytes(record), 0600,
                                     ".adapter-"))
    return e;
  // Settings come last, through ctl with this node's data root; an empty protocol leaves the
  // option out entirely.
  std::vector<std::string> settings = {"settings", "set", "--server", server, "--name", name_};
  if (!protocol.empty()) {
    settings.push_back("--protocol");
    settings.push_back(protocol);
  }
  auto set = ctl(settings);
  if (!set.ok()) return core::Error::New("velmorctl settings set: " + set.describe());
  return {};
}

core::Error AgentNode::start() {
  if (auto e = agent_.start(ns_->command({programPath("agent"), "-data-root", dataRoot_}), logPath_,
                            logPath_))
    return e;
  core::Error last;
  // The wait also ends early when the agent has exited, and last keeps the latest state error for
  // the report.
  bool answered = waitUntil(kControlGuard, [&] {
    if (!agent_.running()) return true;
    auto s = state();
    last = s.error();
    return s.ok();
  });
  // answered is also true when the agent ended, so running is checked again to tell the two apart.
  if (answered && agent_.running()) return {};
  std::string why = agent_.running() ? "its control interface did not answer: " + last.text()
                                     : "it ended: " + agent_.howItEnded();
  // Only a hung agent is killed here, so none outlives a failed start.
  if (agent_.running()) agent_.stop(SIGKILL);
  return core::Error::New("agent " + name_ + " did not come up (" + why + "); its log:\n" +
                          tail(log()));
}

core::Error AgentNode::stop() {
  if (!agent_.running())
    return core::Error::New("agent " + name_ + " had already ended (" + agent_.howItEnded() +
                            "):\n" + tail(log()));
  // Any nonzero result of the SIGTERM stop counts as an unclean end.
  if (agent_.stop(SIGTERM) != 0)
    return core::Error::New("agent " + name_ + " did not stop cleanly (" + agent_.howItEnded() +
                            "):\n" + tail(log()));
  return {};
}

core::Error AgentNode::restart() {
  // When stop fails, start is never tried and the agent stays down.
  if (auto e = stop()) return e;
  return start();
}

ProgramResult AgentNode::ctl(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {programPath("velmorctl"), "--data-root", dataRoot_};
  argv.insert(argv.end(), args.begin(), args.end());
  return ns_->run(argv, input);
}

ProgramResult AgentNode::run(const std::vector<std::string>& argv, const std::string& input,
                             std::chrono::seconds guard) const {
  return ns_->run(argv, input, guard);
}

ProgramResult AgentNode::ping(const std::string& address, int count) const {
  // -n skips name lookups, -i 0.2 sends every 0.2 s and -W 5 waits up to 5 s per reply; with count
  // 3 that is three probes about 0.4 s apart.
  return run(
      {systemTool("ping"), "-n", "-c", std::to_string(count), "-i", "0.2", "-W", "5", address});
}

}  // namespace velmor::integration
