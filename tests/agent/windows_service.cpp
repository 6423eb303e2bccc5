/*
 * Wraps a service control manager connection and one service handle, so that a test can create or
 * open a service, then start, control, query, poll and delete it. Both handles live together in
 * Handles behind a unique_ptr, so a moved-from WindowsService holds none, and the destructor
 * checks for that. Only objects made by Create are owned. On destruction they query, stop, wait
 * for the stopped state and delete, ignoring every error so that cleanup carries on after a failed
 * test.
 */
#include "windows_service.h"

#include "core/win32.h"

#include "windows_process.h"

#include <thread>
#include <utility>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

// WaitFor sleeps this long between status queries; the destructor allows kStopOnCleanupLimit for a
// service to stop.
constexpr auto kStatusPoll = 50ms;
constexpr auto kStopOnCleanupLimit = 30s;

// One service control manager handle, closed once.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  // Moving closes whatever this object held before taking the other's handle, and the self-check
  // keeps a self-move from closing the handle it keeps.
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~ScHandle() { reset(); }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void reset() {
    if (h_) ::CloseServiceHandle(h_);
    h_ = nullptr;
  }
  SC_HANDLE h_ = nullptr;
};

// When the manager cannot be opened with the requested access, the error is built from the
// thread's last Windows error.
core::Result<ScHandle> openManager(DWORD access) {
  ScHandle m(::OpenSCManagerW(nullptr, nullptr, access));
  if (!m) return core::LastWindowsError("open the service control manager");
  return m;
}

ServiceStatus fromRecord(const SERVICE_STATUS& s) {
  ServiceStatus out;
  // The raw state is cast without a check, so values other than the four named states pass through
  // as unnamed enumerators.
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.acceptedControls = s.dwControlsAccepted;
  out.win32ExitCode = s.dwWin32ExitCode;
  out.serviceExitCode = s.dwServiceSpecificExitCode;
  out.waitHintMs = s.dwWaitHint;
  return out;
}

}  // namespace

struct WindowsService::Handles {
  ScHandle manager;
  ScHandle service;
};

WindowsService::WindowsService(std::string name, std::unique_ptr<Handles> handles, bool owned)
    : name_(std::move(name)), handles_(std::move(handles)), owned_(owned) {}

WindowsService::WindowsService(WindowsService&&) noexcept = default;
WindowsService& WindowsService::operator=(WindowsService&&) noexcept = default;

WindowsService::~WindowsService() {
  // A moved-from object has no handles, an opened one is not owned, and a deleted one needs no
  // second DeleteService.
  if (!handles_ || !owned_ || deleted_) return;
  // Stop is sent only when the query succeeds and shows the service not yet stopped; a failing
  // query goes straight to Delete.
  if (auto s = Query(); s && s->state != ServiceState::stopped) {
    (void)Stop();
    (void)WaitFor(ServiceState::stopped, kStopOnCleanupLimit);
  }
  (void)Delete();
}

core::Result<WindowsService> WindowsService::Create(const std::string& name,
                                                    const std::string& program,
                                                    const std::vector<std::string>& args) {
  auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return manager.error();
  const std::string commandLine = CommandLine(program, args);
  const std::wstring wideName = core::Widen(name);
  ScHandle service(::CreateServiceW(
      manager->get(), wideName.c_str(), wideName.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
      core::Widen(commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return core::LastWindowsError("create service " + name);
  // The manager handle is kept beside the service handle so that both close together when the
  // object goes, the service handle first.
  auto handles = std::make_unique<Handles>(Handles{std::move(*manager), std::move(service)});
  // Create always marks the object as owned and Open never does; only owned objects clean up in
  // the destructor.
  return WindowsService(name, std::move(handles), true);
}

core::Result<WindowsService> WindowsService::Open(const std::string& name, unsigned long access) {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  ScHandle service(::OpenServiceW(manager->get(), core::Widen(name).c_str(), access));
  if (!service) return core::LastWindowsError("open service " + name);
  auto handles = std::make_unique<Handles>(Handles{std::move(*manager), std::move(service)});
  return WindowsService(name, std::move(handles), false);
}

core::Error WindowsService::Start() {
  if (!::StartServiceW(handles_->service.get(), 0, nullptr))
    return core::LastWindowsError("start service " + name_);
  return {};
}

core::Result<ServiceStatus> WindowsService::Control(unsigned long code) {
  SERVICE_STATUS s{};
  if (!::ControlService(handles_->service.get(), code, &s))
    return core::LastWindowsError("control service " + name_);
  return fromRecord(s);
}

core::Result<ServiceStatus> WindowsService::Stop() { return Control(SERVICE_CONTROL_STOP); }

core::Result<ServiceStatus> WindowsService::Query() const {
  SERVICE_STATUS s{};
  if (!::QueryServiceStatus(handles_->service.get(), &s))
    return core::LastWindowsError("query service " + name_);
  return fromRecord(s);
}

core::Result<ServiceStatus> WindowsService::WaitFor(ServiceState state,
                                                    std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = Query();
    // A failed query ends the wait at once with its error, and reaching the awaited state returns
    // that status, including when stopped itself is awaited.
    if (!s || s->state == state) return s;
    // A service that has stopped stays stopped: no need to wait out the limit.
    if (s->state == ServiceState::stopped)
      return core::Error::New("service " + name_ + " stopped with exit code " +
                              std::to_string(s->win32ExitCode) + " (service-specific " +
                              std::to_string(s->serviceExitCode) + ")");
    // The limit is checked only after a query, so at least one query happens even with a zero
    // limit.
    if (std::chrono::steady_clock::now() >= end)
      return core::Error::New("service " + name_ + " did not reach state " +
                              std::to_string(static_cast<unsigned long>(state)) + ", it is in " +
                              std::to_string(static_cast<unsigned long>(s->state)));
    std::this_thread::sleep_for(kStatusPoll);
  }
}

core::Error WindowsService::Delete() {
  if (!::DeleteService(handles_->service.get()))
    return core::LastWindowsError("delete service " + name_);
  // Setting deleted_ keeps the destructor from calling DeleteService a second time on the same
  // service.
  deleted_ = true;
  return {};
}

}  // namespace velmor::testing
