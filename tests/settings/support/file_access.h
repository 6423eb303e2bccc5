// Giving a test's settings file the access rule that the machine's own would have: only the
// administrators (and, for a development tree, this process's user) may change it.
#pragma once

#include <string>

namespace velmor::testing {

// Linux: mode 0600. Windows: a protected access list granting the local system, the
// Administrators group and this process's user full control, and nobody else anything.
void MakePrivate(const std::string& path);

}  // namespace velmor::testing
