// The service control manager's side of the agent: the dispatcher, the control handler and the
// status reports around the service body.
#include "core/win32.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/service.h"

namespace velmor::agent {
namespace {

constexpr DWORD kStopPendingWaitHintMs = 15000;
constexpr DWORD kBodyFailedExitCode = 1;  // service-specific
constexpr DWORD kFailureEventId = 1;
constexpr int kExitOK = 0;
constexpr int kExitServiceFailed = 1;

// What the handler and the body tell the service's main thread: control requests, ready, the
// body's result. The handler runs on the dispatcher's thread and must return at once, so it only
// queues the request.
class ServiceEvents {
 public:
  enum class Wake { ready, result, stop, interrogate };

  void ready() {
    post([this] { ready_ = true; });
  }
  void finished(core::Error err) {
    post([&] { result_ = std::move(err); });
  }
  void control(DWORD code) {
    post([&] { requests_.push_back(code); });
  }

  // Blocks until something happened. Ready is reported once and before a result that came with
  // it; a result stays. Stop requests are held back until the body is running, as the service
  // accepts none before.
  Wake wait() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ready_ && !readySeen_) {
        readySeen_ = true;
        return Wake::ready;
      }
      if (result_) return Wake::result;
      while (!requests_.empty()) {
        const DWORD code = requests_.front();
        if (isStop(code) && !readySeen_) break;
        requests_.pop_front();
        if (isStop(code)) return Wake::stop;
        if (code == SERVICE_CONTROL_INTERROGATE) return Wake::interrogate;
      }
      changed_.wait(lock);
    }
  }

  core::Error result() const {
    std::lock_guard lock(mu_);
    return result_ ? *result_ : core::Error();
  }

 private:
  static bool isStop(DWORD code) {
    return code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN;
  }
  template <class F>
  void post(F change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool readySeen_ = false;
  std::optional<core::Error> result_;
  std::deque<DWORD> requests_;
};

// One run of the service, from the dispatcher's call of its main function to the stopped report.
class ServiceRun {
 public:
  ServiceRun(const std::string& name, const ServiceBody& body)
      : name_(core::Widen(name)), body_(body) {}

  std::wstring& name() { return name_; }
  int exitStatus() const { return exitStatus_; }

  // The service's main function: the dispatcher's thread of this service.
  void main() {
    status_ = ::RegisterServiceCtrlHandlerExW(name_.c_str(), &ServiceRun::handler, this);
    if (!status_) {
      reportFailure(core::LastWindowsError("register the service control handler"));
      exitStatus_ = kExitServiceFailed;
      return;
    }
    exitStatus_ = execute();
  }

 private:
  static DWORD WINAPI handler(DWORD control, DWORD, void*, void* context) {
    auto* run = static_cast<ServiceRun*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
      case SERVICE_CONTROL_INTERROGATE:
        run->events_.control(control);
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Steps of the handler in order; returns the process's exit status.
  int execute() {
    report(SERVICE_START_PENDING, 0, 0);

    const core::Context ctx = core::Context().WithCancel();
    std::jthread task([&] { events_.finished(body_(ctx, [&] { events_.ready(); })); });
    struct CancelOnExit {
      core::Context ctx;
      ~CancelOnExit() { ctx.Cancel(); }
    } cancelGuard{ctx};

    bool running = false;
    for (;;) {
      switch (events_.wait()) {
        case ServiceEvents::Wake::ready:
          running = true;
          report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
          break;
        case ServiceEvents::Wake::interrogate:
          reportCurrent();
          break;
        case ServiceEvents::Wake::stop:
          report(SERVICE_STOP_PENDING, 0, kStopPendingWaitHintMs);
          ctx.Cancel();
          task.join();  // the body stops the engine within its own limit
          return stopped(core::Error());
        case ServiceEvents::Wake::result: {
          // A result before ready is a failure, whatever it says.
          core::Error err = events_.result();
          if (!running && !err) err = core::Error::New("service body ended before it was ready");
          ctx.Cancel();
          task.join();
          return stopped(err);
        }
      }
    }
  }

  // The stopped report: exit code 0, or service-specific exit code 1 when the body failed.
  int stopped(const core::Error& err) {
    if (err) reportFailure(err);
    SERVICE_STATUS s = statusRecord(SERVICE_STOPPED, 0, 0);
    if (err) {
      s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      s.dwServiceSpecificExitCode = kBodyFailedExitCode;
    }
    setStatus(s);
    return err ? kExitServiceFailed : kExitOK;
  }

  static SERVICE_STATUS statusRecord(DWORD state, DWORD accepted, DWORD waitHintMs) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    s.dwWin32ExitCode = NO_ERROR;
    s.dwCheckPoint = 0;
    s.dwWaitHint = waitHintMs;
    return s;
  }

  void report(DWORD state, DWORD accepted, DWORD waitHintMs) {
    setStatus(statusRecord(state, accepted, waitHintMs));
  }
  void reportCurrent() { setStatus(current_); }

  void setStatus(const SERVICE_STATUS& s) {
    current_ = s;
    SERVICE_STATUS copy = s;
    // A refused report leaves the manager with the previous state; the service goes on, as
    // there is nobody to tell but the manager itself.
    (void)::SetServiceStatus(status_, &copy);
  }

  // A service that ends with a failure says which, where its manager and whoever started it
  // look: the Application event log, beside the manager's own entry with the exit code, and
  // standard error for a run by hand (or under Wine).
  void reportFailure(const core::Error& err) const {
    const std::string text = "agent: " + core::Narrow(name_) + ": " + err.text();
    std::fprintf(stderr, "%s\n", text.c_str());
    if (HANDLE log = ::RegisterEventSourceW(nullptr, name_.c_str())) {
      const std::wstring wide = core::Widen(text);
      const wchar_t* strings[] = {wide.c_str()};
      (void)::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, kFailureEventId, nullptr, 1, 0, strings,
                           nullptr);
      ::DeregisterEventSource(log);
    }
  }

  std::wstring name_;
  const ServiceBody& body_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  SERVICE_STATUS current_{};  // the last status reported; the service's main thread only
  ServiceEvents events_;
  int exitStatus_ = kExitServiceFailed;
};

// The dispatcher calls the service's main function without a context of its own, so the run it
// belongs to is found here. Set by Execute for as long as the dispatcher runs.
std::atomic<ServiceRun*> activeRun{nullptr};

void WINAPI serviceMain(DWORD, LPWSTR*) {
  if (ServiceRun* run = activeRun.load()) run->main();
}

}  // namespace

void blockServiceSignals() {}

int Execute(const std::string& serviceName, const ServiceBody& body) {
  ServiceRun run(serviceName, body);
  activeRun = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name().data(), &serviceMain}, {nullptr, nullptr}};
  const bool dispatched = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = dispatched ? NO_ERROR : ::GetLastError();
  activeRun = nullptr;
  if (!dispatched) {
    // Started from a console rather than by the service control manager, typically.
    std::fprintf(
        stderr, "agent: %s\n",
        core::WindowsError("start the service dispatcher for " + serviceName, code).text().c_str());
    return kExitServiceFailed;
  }
  return run.exitStatus();
}

}  // namespace velmor::agent
