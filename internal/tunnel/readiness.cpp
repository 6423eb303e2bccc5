/*
 * Marks adapter errors whose system code means the object is absent (ENOENT, ENODEV, ENXIO) with
 * the readiness kind; other errors pass through unchanged.
 */
#include "tunnel/readiness.h"

#include <cerrno>

namespace velmor::tunnel {

core::Error readinessError(const core::Error& cause) {
  return core::Error::Mark(core::ErrorKind::readiness, cause);
}

bool isPending(const core::Error& e) {
  return e.has_code(ENOENT) || e.has_code(ENODEV) || e.has_code(ENXIO);
}

core::Error readinessWhenPending(const core::Error& e) {
  return isPending(e) ? readinessError(e) : e;
}

}  // namespace velmor::tunnel
