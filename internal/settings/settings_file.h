// Whether the machine's settings file may be believed. It decides which server certificate is
// trusted, so only root (or the account running this program, for a development tree) may have
// written it.
#pragma once

#include <string>

#include "core/result.h"

namespace velmor::settings {

// False when nothing is at path; true for a regular file, no link, owned by one of them and
// writable by nobody else. Anything else is an error that says why ("unexpected link", "not a
// regular file", "not owned by root", "writable by other users", or the failed look itself).
// On Windows root is the local system or the Administrators group, a link is any reparse
// point, and "writable" is a write right that the file's access list grants anyone else.
core::Result<bool> trustedSettingsFile(const std::string& path);

}  // namespace velmor::settings
