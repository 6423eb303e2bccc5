// Windows access lists for test files: a protected list (nothing inherited) of grants to
// well-known principals, set on a file by its path.
#pragma once

#include <initializer_list>
#include <string>

namespace velmor::testing {

enum class Principal { system, administrators, self, everyone, users };

// Replaces path's access list with one that grants each principal the rights (a Win32 access
// mask); a failure fails the running test.
void SetAccess(const std::string& path, std::initializer_list<Principal> principals,
               unsigned long rights);

// Adds to path's access list a grant of rights to principal, keeping what it had.
void AddGrant(const std::string& path, Principal principal, unsigned long rights);

}  // namespace velmor::testing
