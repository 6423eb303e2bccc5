// The error values of an update check. Callers recognise them by identity (Error::is), never by
// text: the desktop client tells "no newer release" and "update declined" apart from every
// other failure.
#pragma once

#include "core/error.h"

namespace velmor::updater {

const core::Error& ErrNoNewerRelease();      // "no newer release"
const core::Error& ErrUpdateDeclined();      // "update declined"
const core::Error& ErrInvalidManifest();     // "invalid update manifest"
const core::Error& ErrInvalidSignature();    // "invalid update signature"
const core::Error& ErrInvalidMetadata();     // "invalid update metadata"
const core::Error& ErrUpdateHTTPStatus();    // "update HTTP status"
const core::Error& ErrUpdateTooLarge();      // "update too large"
const core::Error& ErrRedirectDenied();      // "update redirect denied"
const core::Error& ErrUpdateHashMismatch();  // "update hash mismatch"
const core::Error& ErrNoUpdateHost();        // "no update host configured"

}  // namespace velmor::updater
