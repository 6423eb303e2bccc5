/*
 * Blocks SIGTERM and SIGINT in the constructing thread, so threads it starts later inherit the
 * block. A waiter thread then takes these signals with sigwait and cancels the shared context. If
 * the context is not yet done when the destructor runs, it wakes the waiter with SIGTERM, then
 * joins it.
 */
#include <pthread.h>

#include <csignal>

#include "stop_signals.h"

namespace velmor::coordinator {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals(core::Context ctx) : ctx_(std::move(ctx)) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx_.Cancel();
  });
}

StopSignals::~StopSignals() {
  if (!ctx_.Done()) pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

}  // namespace velmor::coordinator
