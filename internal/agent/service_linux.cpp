#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <cstdio>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/service.h"
#include "core/unique_fd.h"

namespace velmor::agent {
namespace {

// systemd's counterpart of the stop-pending wait hint.
constexpr const char* kStopPendingNotice =
    "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=15000000";

constexpr int kExitOK = 0;
constexpr int kExitServiceFailed = 1;

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPWR);
  return set;
}

// What the body task tells the handler: ready, then its result.
class BodyEvents {
 public:
  BodyEvents() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  int fd() const { return fd_.get(); }

  void ready() {
    ready_ = true;
    wake();
  }
  void finished(core::Error err) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(err);
    }
    wake();
  }
  bool isReady() const { return ready_; }
  std::optional<core::Error> result() const {
    std::lock_guard lock(mu_);
    return result_;
  }
  void drain() {
    std::uint64_t n;
    (void)!::read(fd_.get(), &n, sizeof n);
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }

  core::UniqueFd fd_;
  std::atomic<bool> ready_{false};
  mutable std::mutex mu_;
  std::optional<core::Error> result_;
};

// Waits until the body reports or, when signals is a valid descriptor, a signal arrives. True
// when a stop or shutdown signal was read.
bool waitEvent(BodyEvents& events, int signals) {
  pollfd fds[2] = {{events.fd(), POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, signals >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // cannot wait any longer: treat as a stop
    if (fds[0].revents) {
      events.drain();
      return false;
    }
    signalfd_siginfo info;
    if (::read(signals, &info, sizeof info) == sizeof info) return true;
  }
}

// A service that ends with a failure says which, where its manager and whoever started it look.
int failed(const core::Error& err) {
  std::fprintf(stderr, "agent: %s\n", err.text().c_str());
  sd_notifyf(0, "STATUS=Failed: %s", err.text().c_str());
  return kExitServiceFailed;
}

}  // namespace

void blockServiceSignals() {
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Execute(const std::string& serviceName, const ServiceBody& body) {
  const sigset_t set = serviceSignals();
  const core::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  // Start-pending.
  sd_notifyf(0, "STATUS=Starting %s", serviceName.c_str());

  // The body in a task of its own.
  const core::Context ctx = core::Context().WithCancel();
  BodyEvents events;
  std::jthread task([&] { events.finished(body(ctx, [&] { events.ready(); })); });
  struct CancelOnExit {
    core::Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancelGuard{ctx};

  // Ready or a result, whichever comes first. Stop requests wait until the body is running.
  while (!events.isReady() && !events.result()) waitEvent(events, -1);
  if (!events.isReady()) {
    ctx.Cancel();
    return failed(*events.result());
  }

  // Running.
  sd_notifyf(0, "READY=1\nSTATUS=Running %s", serviceName.c_str());

  // Until a stop or shutdown request, or the body ends on its own.
  for (;;) {
    if (auto result = events.result()) return *result ? failed(*result) : kExitOK;
    if (waitEvent(events, signals.get())) break;
  }
  sd_notify(0, kStopPendingNotice);
  ctx.Cancel();
  task.join();  // the body stops the engine within its own limit
  return kExitOK;
}

}  // namespace velmor::agent
