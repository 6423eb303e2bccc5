// Where the system keeps its files. The environment is read at every call, so that the service's
// data-root flag (which rewrites ProgramData before anything else runs) moves every file.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace velmor::platform {

// The ProgramData environment value, or /var/lib when it is unset or empty.
std::string ProgramData();
// ProgramData()/Orvantis: the machine-wide files (machine secret, deployment settings).
std::string OrvantisDirectory();
// ProgramData()/Orvantis/device: the private data directory of the service.
std::string DataDirectory();

// Creates dir and every missing parent with the given mode; existing directories are left as
// they are. A component that exists but is not a directory fails.
core::Error MakeDirectories(const std::string& dir, mode_t mode);

}  // namespace velmor::platform
