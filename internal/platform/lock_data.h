// Locking a private data tree: only the machine's administrators may reach it, and no symbolic
// link inside it is ever followed.
#pragma once

#include <string>

#include "core/error.h"

namespace velmor::platform {

// Gives dir and every entry below it the private access rule (directories 0700, everything else
// 0600; owner and group untouched), depth first: the directory itself first, then the entries
// of each directory in lexical order of their names. Stops at the first error and returns it;
// entries visited before it keep their new rule, later ones are not touched. A symbolic link
// anywhere, the root included, stops the walk with "unexpected link in private data: <path>"
// and is neither followed nor changed.
// On Windows the rule is a protected DACL that gives full access to the local system and the
// Administrators alone (inherited inside a directory), set on the entry opened without following
// it; owner, group and audit entries stay. Every reparse point counts as a link. The system
// passes a directory's new rule on at once to the entries below it that inherit theirs.
core::Error LockData(const std::string& dir);

}  // namespace velmor::platform
