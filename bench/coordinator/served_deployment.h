// The real server for benchmarks: a fresh deployment in a temporary folder, run by Serve on a
// loopback port with every carrier, and clients that dial it the way the engine does.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "coordinator/deployment_files.h"
#include "coordinator/serve.h"
#include "desktop/connect_transport.h"
#include "resident.h"
#include "serving.h"
#include "test_client.h"

namespace velmor::coordinator::bench {

class ServedDeployment {
 public:
  // adjust changes the loaded config.json values before the server starts. With
  // own_process the server runs in a child process (fork before making any thread), so that its
  // memory can be told apart from the clients'.
  explicit ServedDeployment(const std::function<void(ServerConfig&)>& adjust = {},
                            bool own_process = false) {
    char tmpl[] = "/tmp/velmor-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::string dir = root_ + "/deployment";
    if (auto e = InitDeployment(dir, "127.0.0.1:0", "")) fail("init", e);
    auto d = LoadDeployment(dir);
    if (!d) fail("load", d.error());
    deployment_ = std::move(*d);
    if (adjust) adjust(deployment_.config);
    if (own_process) {
      serveInChild();
      return;
    }
    auto address = testing::StartServing(deployment_, stop_, server_);
    if (!address) fail("serve", address.error());
    address_ = *address;
  }
  ~ServedDeployment() {
    stop_.Cancel();
    if (server_.joinable()) server_.join();
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  // The server's resident memory in KiB (own_process only).
  long ServerResidentKiB() const {
    return ResidentKiB("/proc/" + std::to_string(child_) + "/status");
  }
  ServedDeployment(const ServedDeployment&) = delete;
  ServedDeployment& operator=(const ServedDeployment&) = delete;

  // protocol: "tcp", "udp" or "gre"; the certificate is pinned as agents pin it.
  core::Result<desktop::ServerConnection> Dial(const std::string& protocol) const {
    desktop::Options o;
    o.Address = address_;
    o.Protocol = protocol;
    return desktop::connectTransport(core::Context().WithTimeout(std::chrono::seconds(20)),
                                     deployment_.fingerprint, o);
  }

  testing::Login NewLogin(std::string name) const {
    testing::Login l;
    l.name = std::move(name);
    l.deployment_key = deployment_.config.DeploymentKey;
    return l;
  }

  const std::string& address() const { return address_; }

 private:
  void serveInChild() {
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe", core::Error::System("pipe", errno));
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      core::Context forever;
      core::Error e = Serve(deployment_, forever, [&](const std::string& a) {
        std::string line = a + "\n";
        [[maybe_unused]] auto n = ::write(fds[1], line.data(), line.size());
      });
      if (e) std::fprintf(stderr, "serve: %s\n", e.text().c_str());
      ::_exit(1);
    }
    ::close(fds[1]);
    char buf[128] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      auto n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0 || buf[got + n - 1] == '\n') {
        got += n > 0 ? n : 0;
        break;
      }
      got += n;
    }
    ::close(fds[0]);
    address_ = std::string(buf, got);
    if (!address_.empty() && address_.back() == '\n') address_.pop_back();
    if (address_.empty()) fail("serve", core::Error::New("the server did not start"));
  }

  [[noreturn]] static void fail(const char* step, const core::Error& e) {
    std::fprintf(stderr, "%s: %s\n", step, e.text().c_str());
    std::exit(2);
  }

  std::string root_;
  LoadedDeployment deployment_;
  core::Context stop_ = core::Context().WithCancel();
  std::thread server_;
  pid_t child_ = -1;
  std::string address_;
};

}  // namespace velmor::coordinator::bench
