// The real coordinator program in a namespace: a fresh deployment made with "init", its signed
// directory, and "serve" as a child process that can be stopped and started again on the same
// folder and port.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "netns.h"
#include "process.h"

namespace velmor::integration {

// The programs of this build.
std::string programPath(const std::string& name);  // "agent", "coordinator", "velmorctl"
std::string adapterToolPath();                     // packaging/velmor-adapter

class CoordinatorServer {
 public:
  // dir must not exist yet; listen is HOST:PORT on an address of ns.
  CoordinatorServer(const Namespace& ns, std::string dir, std::string listen);

  // init (with extra arguments of its own), the GRE carrier when asked for (config.json), and a
  // signed directory.
  core::Error init(bool gre, const std::vector<std::string>& extra = {});
  // "join" from another server's folder instead of init: another server of its deployment.
  core::Error join(const CoordinatorServer& from, const std::vector<std::string>& extra);
  // "directory sign" again (after servers joined).
  core::Error signDirectory();
  // SIGKILL, as a crash ends it.
  void kill() { serve_.stop(SIGKILL); }
  // Starts serve and waits until it says it is serving.
  core::Error start();
  // SIGTERM and the end of the process; an error when it did not end cleanly.
  core::Error stop();
  core::Error restart();
  bool running() { return serve_.running(); }
  pid_t pid() const { return serve_.pid(); }

  const std::string& address() const { return listen_; }
  const std::string& dir() const { return dir_; }
  // The deployment values for agents, as init wrote them.
  std::string deploymentFile() const { return dir_ + "/deployment.json"; }
  // What serve wrote to stderr so far (a line per login, refusal and end of a session).
  std::string log() const { return readText(errPath_); }

 private:
  const Namespace& ns_;
  std::string dir_, listen_, outPath_, errPath_;
  Child serve_;
};

}  // namespace velmor::integration
