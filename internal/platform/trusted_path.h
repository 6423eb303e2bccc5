// Whether a file is out of reach of other users: what the administrators run or read must not be
// something an ordinary user can change or swap between the check and the use.
#pragma once

#include <string>

#include "core/error.h"

namespace velmor::platform {

// No error when no user other than this process's own and the administrators can change or
// replace the entry at path: every directory from the root down is a real directory (no link)
// owned by one of them and writable by nobody else, except that a directory above the entry's
// own may be a sticky one (such as /tmp), where others can remove only what they own; the entry
// itself is no link, owned by one of them and writable by nobody else. path must be absolute.
// On Windows the owners are the local system, the Administrators, the system's installer service
// and this process's user; "writable" is what an allow entry of the access rule gives anyone
// else, and no entry along the path may be a reparse point. A directory above the one that holds
// the target file may let others add entries, which lets them replace nothing of ours.
core::Error CheckTrustedPath(const std::string& path);

}  // namespace velmor::platform
