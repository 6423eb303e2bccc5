// The service body: start-up in a fixed order (machine key, preferences, engine, control
// endpoint, ready, watcher and updater), serving the control interface until the context ends,
// and the clean-up in reverse order.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/names_service.h"
#include "core/context.h"
#include "core/error.h"
#include "desktop/client.h"
#include "desktop/options.h"
#include "settings/deployment.h"

namespace velmor::agent {

// The update schedule: runs until ctx ends and asks updateIdle before installing anything.
using UpdaterRun =
    std::function<void(const core::Context& ctx, const std::function<bool()>& updateIdle)>;

struct RunHooks {
  desktop::EngineHooks engine;  // empty: the real engine
  UpdaterRun updater;           // empty: no update schedule
  // What was wrong with the machine's deployment settings file; every engine start fails with
  // it, so that the user sees it as the status.
  core::Error deploymentError;
  // Names on the virtual LAN: the responder and the host pointed at it. None: no names.
  std::optional<NamesOptions> names;
};

// %ProgramData%/Orvantis/device/control.json, read from the environment at each call.
std::string endpointPath();

// The base engine options of the service: the build's deployment and the directory cache path.
desktop::Options baseOptions();
desktop::Options baseOptions(const settings::Deployment& deployment);

// The service body as the service handler runs it.
core::Error Run(const core::Context& ctx, const std::function<void()>& ready);

core::Error run(const core::Context& ctx, const std::function<void()>& ready,
                const desktop::Options& base, RunHooks hooks = {});

}  // namespace velmor::agent
