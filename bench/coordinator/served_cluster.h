// Several servers of one deployment over a throwaway PostgreSQL server, for benchmarks: each
// runs Serve in a process of its own (so that its memory is its own), on a loopback port, and
// clients dial them the way the engine does.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "coordinator/deployment_files.h"
#include "coordinator/serve.h"
#include "cpu_time.h"
#include "desktop/connect_transport.h"
#include "resident.h"
#include "support/postgres_cluster.h"
#include "test_client.h"

namespace velmor::coordinator::bench {

// Each instance owns its forked servers and a temporary root folder. The destructor kills and
// reaps the servers and then deletes the folder, and copying is deleted so that this cleanup runs
// once.
class ServedCluster {
 public:
  // servers: how many; without pg one server runs on SQLite instead, for comparison.
  ServedCluster(testing::PostgresCluster* pg, int servers) {
    char tmpl[] = "/tmp/velmor-bench-cluster-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Every server asks for port 0 on loopback, so the kernel picks a free port. The real address
    // comes back later through the child's pipe.
    ClusterOptions first{"", "s0", "127.0.0.1:0", ""};
    if (pg) {
      auto database = pg->CreateDatabase();
      if (!database) fail("database", database.error());
      first.postgresql = *database;
    }
    // Server s0 creates the deployment in its folder, and each later server joins through that
    // folder, so the init must come before the joins.
    if (auto e = InitDeployment(dir(0), "127.0.0.1:0", "", first)) fail("init", e);
    for (int i = 1; i < servers; ++i)
      if (auto e = JoinDeployment(dir(0), dir(i), "127.0.0.1:0", "",
                                  {"", "s" + std::to_string(i), "127.0.0.1:0", ""}))
        fail("join", e);
    // Loading happens only after every join has finished, and the session and login limits are
    // raised in memory before any server starts.
    for (int i = 0; i < servers; ++i) {
      auto d = LoadDeployment(dir(i));
      if (!d) fail("load", d.error());
      d->config.MaxSessions = 1000000;
      d->config.LoginsPerMinutePerSource = 100000000;
      deployments_.push_back(std::move(*d));
    }
    // Servers start one at a time, because serveInChild blocks until its child reports an address.
    // This keeps children_ and addresses_ index-aligned with deployments_.
    for (auto& d : deployments_) serveInChild(d);
  }
  ~ServedCluster() {
    // Every child gets SIGKILL first and is then reaped, so none lingers as a zombie before the
    // folder is removed.
    for (pid_t p : children_) ::kill(p, SIGKILL);
    for (pid_t p : children_) ::waitpid(p, nullptr, 0);
    std::filesystem::remove_all(root_);
  }
  ServedCluster(const ServedCluster&) = delete;
  ServedCluster& operator=(const ServedCluster&) = delete;

  int Servers() const { return static_cast<int>(children_.size()); }
  // This reads the child's own /proc status, so the figure is that server's memory alone, or 0 if
  // the file cannot be read.
  long ResidentKiB(int i) const {
    return bench::ResidentKiB("/proc/" + std::to_string(children_[i]) + "/status");
  }
  const std::string& Address(int i) const { return addresses_[i]; }
  double CpuSeconds(int i) const { return bench::CpuSeconds(children_[i]); }
  core::Result<desktop::ServerConnection> Dial(int i, const std::string& protocol = "tcp") const {
    desktop::Options o;
    o.Address = addresses_[i];
    o.Protocol = protocol;
    // The connection pins deployment 0's fingerprint for whichever server i is dialed.
    return desktop::connectTransport(core::Context().WithTimeout(std::chrono::seconds(30)),
                                     deployments_[0].fingerprint, o);
  }
  testing::Login NewLogin(std::string name) const {
    testing::Login l;
    l.name = std::move(name);
    l.deployment_key = deployments_[0].config.DeploymentKey;
    return l;
  }

 private:
  std::string dir(int i) const { return root_ + "/s" + std::to_string(i); }

  void serveInChild(const LoadedDeployment& d) {
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe", core::Error::System("pipe", errno));
    pid_t child = ::fork();
    // The child serves with a context that is never cancelled and writes its address plus a
    // newline. If Serve returns, _exit skips atexit handlers and static destructors in the child.
    if (child == 0) {
      ::close(fds[0]);
      core::Context forever;
      core::Error e = Serve(d, forever, [&](const std::string& a) {
        std::string line = a + "\n";
        [[maybe_unused]] auto n = ::write(fds[1], line.data(), line.size());
      });
      if (e) std::fprintf(stderr, "serve: %s\n", e.text().c_str());
      ::_exit(1);
    }
    ::close(fds[1]);
    // The parent reads byte by byte up to the first newline. If the child dies before writing, EOF
    // leaves line empty and setup fails.
    std::string line;
    char ch = 0;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    if (line.empty()) fail("serve", core::Error::New("a server did not start"));
    children_.push_back(child);
    addresses_.push_back(line);
  }

  // Any setup failure prints its step and ends the whole process with status 2.
  [[noreturn]] static void fail(const char* step, const core::Error& e) {
    std::fprintf(stderr, "%s: %s\n", step, e.text().c_str());
    std::exit(2);
  }

  std::string root_;
  std::vector<LoadedDeployment> deployments_;
  std::vector<pid_t> children_;
  std::vector<std::string> addresses_;
};

}  // namespace velmor::coordinator::bench
