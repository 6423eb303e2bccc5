// Cleanups: steps registered while something is built up, run in reverse order of registration
// on every way out, so that whatever was set up last is taken down first.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace velmor::core {

class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { Run(); }

  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

  // Runs the steps registered so far, last first; later calls run only steps added since.
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace velmor::core
