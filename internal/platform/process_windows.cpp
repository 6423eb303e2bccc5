#include <string>

#include "core/win32.h"
#include "platform/process.h"

namespace velmor::platform {

// Membership of the effective token: a member of the Administrators whose token UAC filtered
// (not elevated) holds the group for deny only, which does not count.
bool Admin() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
    return false;
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
  ::FreeSid(administrators);
  return member != FALSE;
}

core::Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return core::LastWindowsError("executable path");
    // A path that filled the buffer may have been cut short.
    if (n < path.size()) {
      path.resize(n);
      return core::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace velmor::platform
