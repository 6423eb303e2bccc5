// The real server for benchmarks: a fresh deployment in a temporary folder, run by Serve on a
// loopback port with every carrier, and clients that dial it the way the engine does.
#pragma once

#include <stdlib.h>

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
#include "test_client.h"

namespace velmor::coordinator::bench {

class ServedDeployment {
 public:
  // adjust changes the loaded config.json values before the server starts.
  explicit ServedDeployment(const std::function<void(ServerConfig&)>& adjust = {}) {
    char tmpl[] = "/tmp/velmor-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::string dir = root_ + "/deployment";
    if (auto e = InitDeployment(dir, "127.0.0.1:0", "")) fail("init", e);
    auto d = LoadDeployment(dir);
    if (!d) fail("load", d.error());
    deployment_ = std::move(*d);
    if (adjust) adjust(deployment_.config);
    std::promise<std::string> ready;
    auto address = ready.get_future();
    server_ = std::thread([this, &ready] {
      core::Error e = Serve(deployment_, stop_, [&](const std::string& a) { ready.set_value(a); });
      if (e) ready.set_exception(std::make_exception_ptr(std::runtime_error(e.text())));
    });
    address_ = address.get();
  }
  ~ServedDeployment() {
    stop_.Cancel();
    server_.join();
    std::filesystem::remove_all(root_);
  }
  ServedDeployment(const ServedDeployment&) = delete;
  ServedDeployment& operator=(const ServedDeployment&) = delete;

  // protocol: "tcp", "udp" or "gre"; the certificate is pinned as agents pin it.
  core::Result<desktop::Transport> Dial(const std::string& protocol) const {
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
  [[noreturn]] static void fail(const char* step, const core::Error& e) {
    std::fprintf(stderr, "%s: %s\n", step, e.text().c_str());
    std::exit(2);
  }

  std::string root_;
  LoadedDeployment deployment_;
  core::Context stop_ = core::Context().WithCancel();
  std::thread server_;
  std::string address_;
};

}  // namespace velmor::coordinator::bench
