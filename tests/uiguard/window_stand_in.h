// Stand-ins for the window process in supervision tests: real child processes with a real exit
// event, each behaving as one row of a script says, and a clock the script moves.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "uiguard/monitor.h"

namespace velmor::uiguard::testing {

enum class Ending { expected, crash, killed, runs };

struct Step {
  Ending ending;
  std::chrono::seconds at;  // the supervisor's clock while this window runs
};

class Script {
 public:
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // The start operation: the next step's process, with the clock moved to its time.
  StartFunc starter() {
    return [this](bool tray) -> core::Result<UiProcess> {
      trays.push_back(tray);
      if (started >= steps_.size()) return core::Error::New("script ended");
      const Step step = steps_[started];
      now_ = base_ + step.at;
      const std::string name =
          "Local\\Velmor.UI.Exit.test" + std::to_string(::getpid()) + "." + std::to_string(started);
      auto event = platform::NamedEvent::Create(name);
      if (!event) return event.error();
      pid_t pid = velmor::testing::StartChild([&] { return behave(step.ending, name); });
      ++started;
      pids.push_back(pid);
      core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      return UiProcess{platform::ChildProcess(pid, std::move(pidfd)), std::move(*event), pid};
    };
  }

  Clock clock() {
    return {[this] { return now_; }, [](std::chrono::milliseconds) {}};
  }

  EventFunc logger() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }

  std::size_t started = 0;
  std::vector<bool> trays;
  std::vector<pid_t> pids;
  std::vector<std::string> lines;

 private:
  static int behave(Ending ending, const std::string& name) {
    switch (ending) {
      case Ending::expected: {
        auto event = platform::NamedEvent::Open(name);
        if (event) (void)event->Signal();
        return 0;
      }
      case Ending::crash:
        return 1;
      case Ending::killed:
        ::raise(SIGKILL);
        return 0;
      case Ending::runs:
        ::pause();
        return 0;
    }
    return 0;
  }

  std::vector<Step> steps_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now_ = base_;
};

}  // namespace velmor::uiguard::testing
