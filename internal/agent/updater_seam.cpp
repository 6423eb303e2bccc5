// Where the automatic update schedule joins the service. The updater is not part of this build
// yet, so the service runs without an update schedule; the control operation "update-ready"
// still answers from the engine and the preferences.
#include "agent/run.h"

namespace velmor::agent {

UpdaterRun buildUpdater() { return {}; }

}  // namespace velmor::agent
