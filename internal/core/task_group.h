// TaskGroup: starts tasks on their own threads and waits for all of them. The destructor waits
// too, so no task outlives the objects its owner gave it.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }

  // Waits for every task started so far, including tasks they start while we wait.
  void Wait() {
    for (;;) {
      std::vector<std::jthread> batch;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return;
        batch.swap(threads_);
      }
      for (auto& t : batch)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
          t.join();
        else if (t.joinable())
          t.detach();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

}  // namespace velmor::core
