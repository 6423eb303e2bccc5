/*
 * Defines each update error as a function returning one static Error, made on its first call, so
 * every call gives the same object and callers can compare by identity.
 */
#include "updater/errors.h"

namespace velmor::updater {

// The function-local static is built once, even with concurrent first calls, and lives to program
// end; returning a reference keeps its identity.
#define VELMOR_UPDATE_ERROR(name, text)                  \
  const core::Error& name() {                            \
    static const core::Error e = core::Error::New(text); \
    return e;                                            \
  }

VELMOR_UPDATE_ERROR(ErrNoNewerRelease, "no newer release")
VELMOR_UPDATE_ERROR(ErrUpdateDeclined, "update declined")
VELMOR_UPDATE_ERROR(ErrInvalidManifest, "invalid update manifest")
VELMOR_UPDATE_ERROR(ErrInvalidSignature, "invalid update signature")
VELMOR_UPDATE_ERROR(ErrInvalidMetadata, "invalid update metadata")
VELMOR_UPDATE_ERROR(ErrUpdateHTTPStatus, "update HTTP status")
VELMOR_UPDATE_ERROR(ErrUpdateTooLarge, "update too large")
VELMOR_UPDATE_ERROR(ErrRedirectDenied, "update redirect denied")
VELMOR_UPDATE_ERROR(ErrUpdateHashMismatch, "update hash mismatch")
VELMOR_UPDATE_ERROR(ErrNoUpdateHost, "no update host configured")

#undef VELMOR_UPDATE_ERROR

}  // namespace velmor::updater
