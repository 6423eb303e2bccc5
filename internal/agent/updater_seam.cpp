// Where the automatic update schedule joins the service: the updater's schedule, given the
// service body's context and its update idle check.
#include "agent/run.h"
#include "updater/schedule.h"

namespace velmor::agent {

UpdaterRun buildUpdater() {
  return [](const core::Context& ctx, const std::function<bool()>& updateIdle) {
    updater::Run(ctx, updateIdle);
  };
}

}  // namespace velmor::agent
