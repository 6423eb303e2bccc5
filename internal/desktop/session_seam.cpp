// The seam where the server session plugs into the reconnect loop. This build has no server
// session yet: every attempt fails at once with a retryable error, so the engine shows that it
// keeps trying and a stop still ends it cleanly.
#include "desktop/client.h"

namespace velmor::desktop {

core::Error Client::session(const core::Context&, core::ByteView, const Options&) {
  return core::Error::New("server session: not part of this build");
}

}  // namespace velmor::desktop
