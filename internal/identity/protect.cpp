/*
 * Defines the error shared by both platforms' protect for empty input.
 */
#include "identity/protect.h"

namespace velmor::identity {

const core::Error& ErrEmptyProtected() {
  static const core::Error e = core::Error::New("empty protected identity");
  return e;
}

}  // namespace velmor::identity
