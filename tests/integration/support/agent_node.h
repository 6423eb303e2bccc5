// One computer of the virtual LAN: a network namespace cabled to the underlay, a data root of its
// own with the deployment values, the marked persistent TUN adapter and its first record as the
// installer leaves them, the settings made with velmorctl, and the real agent program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "computer.h"
#include "core/result.h"
#include "desktop/state.h"
#include "netns.h"
#include "process.h"

namespace velmor::integration {

// The name of the adapter in every node, as the installer names it by default.
inline constexpr const char* kAdapter = "velmor0";

class AgentNode final : public Computer {
 public:
  // ns is already cabled; underlayAddress is its address there. dataRoot must not exist yet.
  AgentNode(std::string name, std::unique_ptr<Namespace> ns, std::string underlayAddress,
            std::string dataRoot);
  ~AgentNode() override;
  AgentNode(const AgentNode&) = delete;
  AgentNode& operator=(const AgentNode&) = delete;

  // The installer's and the user's part, before the first start: deployment.json (root's,
  // 0600), "velmor-adapter create velmor0" in the namespace with the first adapter.json, then
  // "velmorctl settings set --server --name [--protocol]".
  core::Error install(const std::string& deploymentFile, const std::string& server,
                      const std::string& protocol);

  // Starts "agent -data-root" in the namespace and waits until its control interface answers.
  core::Error start();
  // SIGTERM; an error when it did not end with status 0.
  core::Error stop();
  core::Error restart();
  bool running() { return agent_.running(); }
  pid_t pid() const { return agent_.pid(); }

  // velmorctl --data-root ROOT args..., in the namespace, input on its standard input.
  ProgramResult ctl(const std::vector<std::string>& args,
                    const std::string& input = {}) const override;
  // Any program in the namespace.
  ProgramResult run(const std::vector<std::string>& argv, const std::string& input = {},
                    std::chrono::seconds guard = kRunGuard) const;
  // "ping -c count" to an address; succeeds when at least one answer came.
  ProgramResult ping(const std::string& address, int count = 3) const;

  const std::string& name() const override { return name_; }
  const Namespace& ns() const { return *ns_; }
  const std::string& underlayAddress() const { return underlayAddress_; }
  const std::string& dataRoot() const { return dataRoot_; }
  std::string deviceDir() const { return dataRoot_ + "/Orvantis/device"; }
  std::string allocationFile() const { return deviceDir() + "/server-directory.json.allocation"; }
  // Everything the agent wrote to stdout and stderr, over all its starts.
  std::string log() const override { return readText(logPath_); }

 private:
  std::string name_;
  std::unique_ptr<Namespace> ns_;
  std::string underlayAddress_, dataRoot_, logPath_;
  Child agent_;
};

}  // namespace velmor::integration
