// The end of the user's session reaches a desktop process as SIGTERM or SIGHUP. They are blocked
// in every thread of the window process (the blocking is made before any thread starts) and
// read from a descriptor on the window thread, so that the window closes as an expected exit
// instead of dying.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "core/unique_fd.h"

namespace velmor::winui {

class SessionEnd {
 public:
  // Blocks the signals in the calling thread and in the threads it starts afterwards.
  SessionEnd();
  ~SessionEnd();
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Runs onEnd on the window thread when one of the signals arrives; needs the toolkit.
  void Watch(std::function<void()> onEnd);

 private:
  core::UniqueFd fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> onEnd_;
};

}  // namespace velmor::winui
