// A controller that hands the window whatever state the test sets, and records what the window
// asked of it. The window's only seam: everything else in these tests is the real window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "winui/controller.h"

namespace velmor::winui::testing {

class FakeController : public VpnController {
 public:
  void Set(desktop::State state) {
    std::lock_guard lock(mu_);
    state_ = std::make_shared<const desktop::State>(std::move(state));
  }

  core::Error Action(const protocol::Action& action) override {
    if (duringAction) duringAction();
    std::lock_guard lock(mu_);
    actions.push_back(action);
    return actionError;
  }
  // The records sent so far; the window sends from tasks of its own.
  std::vector<protocol::Action> actionsSent() {
    std::lock_guard lock(mu_);
    return actions;
  }
  core::Error Start(const desktop::Options& options) override {
    std::lock_guard lock(mu_);
    starts.push_back(options);
    return startError;
  }
  std::shared_ptr<const desktop::State> State() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops;
  }

  std::vector<protocol::Action> actions;
  std::vector<desktop::Options> starts;
  int stops = 0;
  core::Error startError;
  core::Error actionError;
  // Runs inside every Action call, on the caller's task: a service that takes its time.
  std::function<void()> duringAction;

 private:
  std::mutex mu_;
  std::shared_ptr<const desktop::State> state_ = std::make_shared<const desktop::State>();
};

}  // namespace velmor::winui::testing
