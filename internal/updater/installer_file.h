// The downloaded installer at rest. It runs with the administrators' rights, so it is kept where
// only they can change it, checked again once it is there, and started only from such a place:
// what runs is what was checked.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "updater/manifest.h"

namespace velmor::updater {

// Whether body has the manifest's length and SHA-256 digest.
bool digestMatches(core::ByteView body, const Manifest& manifest);

// Keeps body as the manifest's installer in the download directory and returns its path. The
// directory is created (0700) and refused unless no other user can change it or any directory
// above it; it is locked, the file is written through a temporary one, and the stored file is
// read back without following a link and checked against the manifest again. A stored file that
// does not match is removed (ErrUpdateHashMismatch()). On Windows the directory's rule is the
// protected access list of LockData, the installer is read back without following a reparse
// point and shared for reading only while it is checked.
core::Result<std::string> storeInstaller(core::ByteView body, const Manifest& manifest);

// No error when path is a regular file, not reached through a link at its own name, with the
// manifest's length and digest; ErrUpdateHashMismatch() when it differs.
core::Error verifyInstallerFile(const std::string& path, const Manifest& manifest);

}  // namespace velmor::updater
