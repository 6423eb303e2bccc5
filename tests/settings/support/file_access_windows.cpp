/*
 * Windows form of MakePrivate: a protected access list giving full control to system,
 * Administrators and this user.
 */
#include <aclapi.h>

#include "core/win32.h"
#include "support/access_list_windows.h"
#include "support/file_access.h"

namespace velmor::testing {

void MakePrivate(const std::string& path) {
  SetAccess(path, {Principal::system, Principal::administrators, Principal::self}, GENERIC_ALL);
}

}  // namespace velmor::testing
