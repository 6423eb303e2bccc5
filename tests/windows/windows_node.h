// A Windows computer of the virtual LAN: the Windows agent and velmorctl under Wine, in a network
// namespace of their own cabled to the underlay. The Wine prefix is the node's own and is first
// started inside the namespace, so that its service manager, and every service it starts, lives
// there too. The agent runs as the service "VelmorClient", registered, started and stopped with
// the service manager's own tool (sc.exe). Wine has no TAP driver: the agent's adapter is the
// in-memory one, whose far end is a loopback UDP socket this node holds in the namespace, so a
// test plays the computer behind the adapter (sends the packets it would send, reads what the
// agent hands to it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "computer.h"
#include "core/bytes.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "netns.h"
#include "process.h"

namespace velmor::integration {

// Where the Windows programs are (agent.exe, velmorctl.exe): VELMOR_WINDOWS_PROGRAMS; empty
// when it is not set.
std::string windowsPrograms();
// Why the Windows programs cannot run here (no programs named, no Wine), or empty.
std::string missingWindowsPrerequisite();

class WindowsNode final : public Computer {
 public:
  static constexpr const char* kService = "VelmorClient";

  // ns is already cabled; scratch (a folder of the test's) holds the prefix and must not exist.
  WindowsNode(std::string name, std::unique_ptr<Namespace> ns, std::string scratch,
              std::string programs);
  ~WindowsNode() override;
  WindowsNode(const WindowsNode&) = delete;
  WindowsNode& operator=(const WindowsNode&) = delete;

  // The Wine prefix, made and started in the namespace.
  core::Error bootPrefix();
  // bootPrefix; the data root with the deployment values and the in-memory adapter's record;
  // "velmorctl settings set --server --name [--protocol]".
  core::Error install(const std::string& deploymentFile, const std::string& server,
                      const std::string& protocol);
  // sc create and sc start, then waits until the control interface answers.
  core::Error startService();
  // sc stop, then waits until the service has removed control.json and its process has ended.
  core::Error stopService();
  // sc delete.
  core::Error deleteService();

  const std::string& name() const override { return name_; }
  ProgramResult ctl(const std::vector<std::string>& args,
                    const std::string& input = {}) const override;
  std::string log() const override;
  // A Windows program under Wine in the namespace (argv[0] a Windows path or a program of the
  // prefix such as "sc").
  ProgramResult wine(const std::vector<std::string>& argv, const std::string& input = {}) const;

  // The computer behind the in-memory adapter: a packet it sends into the virtual network, and
  // the next packet the agent hands to it (waiting at most guard).
  core::Error sendPacket(core::ByteView packet) const;
  core::Result<core::Bytes> receivePacket(std::chrono::milliseconds guard) const;

  const Namespace& ns() const { return *ns_; }
  // The data root as Windows names it, and where it is on this machine.
  std::string windowsDataRoot() const { return "C:\\velmor\\" + name_; }
  std::string dataRoot() const { return prefix_ + "/drive_c/velmor/" + name_; }
  std::string deviceDir() const { return dataRoot() + "/Orvantis/device"; }
  // Where the prefix keeps C:, on this machine.
  std::string driveC() const { return prefix_ + "/drive_c"; }

 private:
  std::vector<std::string> wineEnvironment() const;
  // The agent.exe command line the service is registered with.
  std::string serviceCommand() const;

  std::string name_;
  std::unique_ptr<Namespace> ns_;
  std::string scratch_, prefix_, programs_;
  core::UniqueFd computer_;  // the far end of the in-memory adapter, in the namespace
  Child wineServer_;         // the prefix's persistent server
  bool registered_ = false;
};

// "Z:\path\to\file": a file of this machine as Wine names it.
std::string windowsPath(const std::string& unixPath);

}  // namespace velmor::integration
