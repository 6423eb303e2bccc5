// Serving a deployment: every carrier on the configured host and port, sessions for every
// connection, until the context ends.
#pragma once

#include <functional>
#include <string>

#include "coordinator/deployment_files.h"
#include "core/context.h"

namespace velmor::coordinator {

// on_ready receives the bound address (the real port when the config asks for port 0); log
// receives a line per login, refusal and end of a session.
core::Error Serve(const LoadedDeployment& deployment, const core::Context& ctx,
                  const std::function<void(const std::string&)>& on_ready = {},
                  const std::function<void(const std::string&)>& log = {});

}  // namespace velmor::coordinator
