// Network namespaces of the tests' own, and the LAN that joins them: a Linux bridge in a hub
// namespace, a veth cable from it to each node. Nothing is made in the host's own namespace, and
// every name carries the test process's id, so parallel runs never meet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "process.h"

namespace velmor::integration {

// Every namespace and scratch folder of these tests starts with this, followed by the id of the
// test process that made it.
inline constexpr std::string_view kNamePrefix = "velmor-it-";

// A program of the system by name, looked up in the system directories only (as the product
// looks up its tools); empty when it is not installed.
std::string systemTool(const std::string& name);

// Removes what earlier test processes left behind when they were killed before their clean-up
// could run: namespaces and scratch folders whose process is gone.
void sweepLeftovers();

// One named network namespace. Removing it ends the programs still running in it (all started
// by the test) and with it every interface inside.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  ~Namespace() { remove(); }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Makes the namespace with its loopback up.
  core::Error create();
  void remove();
  const std::string& name() const { return name_; }

  // argv run inside the namespace (through "ip netns exec", which also shows the namespace's
  // interfaces under /sys as the product's tools expect).
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
  ProgramResult run(const std::vector<std::string>& argv, const std::string& input = {},
                    std::chrono::seconds guard = kRunGuard) const;
  // "ip -n NAME args..."
  core::Error ip(const std::vector<std::string>& args) const;
  // A socket that belongs to this namespace (made on a thread that entered it); it stays in the
  // namespace whichever thread uses it.
  core::Result<core::UniqueFd> socket(int domain, int type, int protocol) const;

 private:
  std::string name_;
  bool created_ = false;
};

// A LAN between namespaces: the bridge br0 in the hub namespace with the first address of a /24,
// and a node per attached namespace with the next ones.
class Underlay {
 public:
  // subnet: the first three octets, e.g. "172.30.0".
  Underlay(const std::string& prefix, std::string subnet);
  core::Error create();

  Namespace& hub() { return hub_; }
  std::string hubAddress() const { return subnet_ + ".1"; }
  // Cables ns to the bridge: its end is eth0, up, with the next free address, returned.
  core::Result<std::string> attach(const Namespace& ns);

 private:
  Namespace hub_;
  std::string subnet_;
  int nodes_ = 0;
};

}  // namespace velmor::integration
