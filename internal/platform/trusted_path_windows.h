// The Windows form's judgement of one entry's owner and access rule, which the tests reach with
// descriptors of their own. Included only by *_windows.cpp files and their tests.
#pragma once

#include <string>

#include "core/error.h"
#include "core/win32.h"

namespace velmor::platform {

// How much others may do to an entry on a trusted path.
enum class OthersMay {
  // Nothing that changes it: the target, and the directory that holds a target file.
  changeNothing,
  // Add entries, and nothing that removes, renames or takes over what is there: a directory
  // further up (as C:\ and C:\ProgramData let every user add folders).
  addEntries,
};

// No error when the descriptor's owner is the local system, the Administrators, the system's
// installer service or this process's user, and no allow entry that applies to the entry itself
// gives anyone else more than others may; else "untrusted path <path>: owned by <SID>" or
// "...: writable by other users". Deny entries are passed over: the check may refuse more, never
// less. A descriptor without an access list lets everybody in.
core::Error checkEntrySecurity(const std::string& path, PSECURITY_DESCRIPTOR descriptor,
                               OthersMay others);

}  // namespace velmor::platform
