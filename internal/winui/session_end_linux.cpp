/*
 * Blocks the session-end signals and turns them into readable events through a signalfd, which a
 * QSocketNotifier watches on the window thread.
 */
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "winui/session_end.h"

namespace velmor::winui {
namespace {

sigset_t sessionSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SessionEnd::SessionEnd() {
  sigset_t set = sessionSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking, so the drain loop below stops once no signal is pending; if signalfd fails, fd_
  // stays invalid and Watch does nothing.
  fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

SessionEnd::~SessionEnd() {
  notifier_.reset();
  sigset_t set = sessionSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SessionEnd::Watch(std::function<void()> onEnd) {
  if (!fd_.valid()) return;
  onEnd_ = std::move(onEnd);
  notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    if (onEnd_) onEnd_();
  });
}

}  // namespace velmor::winui
