// The real server on a task of its own, as `coordinator serve` runs it, for tests and benchmarks.
#pragma once

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "coordinator/serve.h"

namespace velmor::coordinator::testing {

// Starts Serve for d on `task` until stop ends; returns the bound address once it listens, or
// Serve's error.
inline core::Result<std::string> StartServing(const LoadedDeployment& d, const core::Context& stop,
                                              std::thread& task) {
  auto ready = std::make_shared<std::promise<core::Result<std::string>>>();
  auto address = ready->get_future();
  task = std::thread([&d, stop, ready] {
    bool told = false;
    core::Error e = Serve(d, stop, [&](const std::string& a) {
      ready->set_value(a);
      told = true;
    });
    if (!told) ready->set_value(e ? e : core::Error::New("serve ended before listening"));
  });
  return address.get();
}

}  // namespace velmor::coordinator::testing
