// The service handler: runs the service body under the service manager, reports its states and
// turns the manager's requests into a cancelled body.
//
// Linux form: the program runs in the foreground under systemd (Type=notify). Start-pending,
// running and stop-pending are reported with sd_notify (STATUS=, READY=1, STOPPING=1); SIGTERM
// and SIGINT are a stop request and SIGPWR a shutdown request. The process exit status is the
// service's exit code: 0, or 1 when the body failed.
//
// Windows form: the service control manager's dispatcher, handler and status reports; the stopped
// report carries exit code 0, or service-specific exit code 1 when the body failed. Started
// outside the manager (from a console), the dispatcher refuses and the process exits with 1.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace velmor::agent {

using ServiceBody =
    std::function<core::Error(const core::Context& ctx, const std::function<void()>& ready)>;

// Runs body as the service named serviceName until it ends or the manager stops it, and returns
// the exit status. The stop and shutdown signals must be blocked in every thread (see
// blockServiceSignals) before any thread is started.
int Execute(const std::string& serviceName, const ServiceBody& body);

// Blocks the stop and shutdown signals in the calling thread and every thread it starts later,
// so that only the service handler receives them. Nothing to do on Windows, where the requests
// come through the handler.
void blockServiceSignals();

}  // namespace velmor::agent
