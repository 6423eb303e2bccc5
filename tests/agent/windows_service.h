// A Windows service for one test, driven through the service control manager as an installer or
// an administrator would: created for a program with its arguments, started, queried, stopped
// and deleted. Whatever a test created is stopped and deleted when its owner goes, also after a
// failed assertion. The suites that run agent.exe as a service under Wine build on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace velmor::testing {

// The states a service reports (the manager's SERVICE_* values).
enum class ServiceState : unsigned long {
  stopped = 1,
  startPending = 2,
  stopPending = 3,
  running = 4,
};

// What QueryServiceStatus tells.
struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  unsigned long acceptedControls = 0;
  unsigned long win32ExitCode = 0;  // ERROR_SERVICE_SPECIFIC_ERROR (1066) when the next one counts
  unsigned long serviceExitCode = 0;
  unsigned long waitHintMs = 0;
};

// Access rights to open an existing service with (the manager's own values).
inline constexpr unsigned long kServiceQueryStatus = 0x0004;
inline constexpr unsigned long kServiceStart = 0x0010;
inline constexpr unsigned long kServiceAllAccess = 0xF01FF;

// ERROR_SERVICE_SPECIFIC_ERROR: the exit code a service sets when its own code counts.
inline constexpr unsigned long kServiceSpecificError = 1066;

class WindowsService {
 public:
  // Registers name as a service of its own process, started on demand, running as the local
  // system account, whose command line is program followed by args (each quoted as the C
  // runtime reads it back). The service is deleted when the returned object goes.
  static core::Result<WindowsService> Create(const std::string& name, const std::string& program,
                                             const std::vector<std::string>& args);
  // Opens the existing service name with only the given access rights; the object does not
  // delete it.
  static core::Result<WindowsService> Open(const std::string& name, unsigned long access);

  WindowsService(WindowsService&&) noexcept;
  WindowsService& operator=(WindowsService&&) noexcept;
  // A service this object created is stopped (waiting a while for it) and deleted.
  ~WindowsService();

  const std::string& name() const { return name_; }

  // StartServiceW without arguments.
  core::Error Start();
  // ControlService with SERVICE_CONTROL_STOP (or another control code); the status the service
  // reported in reply comes back.
  core::Result<ServiceStatus> Control(unsigned long code);
  core::Result<ServiceStatus> Stop();
  core::Result<ServiceStatus> Query() const;
  // Polls until the service reports state and returns that status; an error when a query
  // failed, the limit passed, or the service stopped while another state was awaited (the
  // error then tells its exit codes).
  core::Result<ServiceStatus> WaitFor(ServiceState state, std::chrono::milliseconds limit) const;
  // DeleteService; the service goes once its last handle is closed.
  core::Error Delete();

 private:
  struct Handles;
  WindowsService(std::string name, std::unique_ptr<Handles> handles, bool owned);

  std::string name_;
  std::unique_ptr<Handles> handles_;
  bool owned_ = false;  // created here: stop and delete on the way out
  bool deleted_ = false;
};

}  // namespace velmor::testing
