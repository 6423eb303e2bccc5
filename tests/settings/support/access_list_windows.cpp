/*
 * Builds Windows access lists for test helpers: sidOf turns a Principal into a security identifier
 * in its own buffer, grant wraps one with an access mask as a grant entry, and apply merges
 * entries into a base list and sets the result as the path's protected list. SetAccess starts from
 * no base list, so the path gets only the given grants; AddGrant starts from the path's current
 * list. A failing call fails the running test.
 */
#include <aclapi.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/win32.h"
#include "support/access_list_windows.h"

namespace velmor::testing {
namespace {

// A principal's security identifier, in a buffer of its own.
std::vector<BYTE> sidOf(Principal principal) {
  // For self, the user identifier comes from the process token; the first GetTokenInformation
  // call, with no buffer, only learns the size needed.
  if (principal == Principal::self) {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    // sid points into user, which is freed on return, so it is copied into a buffer sized by
    // GetLengthSid.
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    std::vector<BYTE> out(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
    return out;
  }
  // Any principal not named here, that is everyone, maps to the world identifier.
  const WELL_KNOWN_SID_TYPE type = principal == Principal::system ? WinLocalSystemSid
                                   : principal == Principal::administrators
                                       ? WinBuiltinAdministratorsSid
                                   : principal == Principal::users ? WinBuiltinUsersSid
                                                                   : WinWorldSid;
  // CreateWellKnownSid writes the real size back into size, used to trim the buffer.
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<BYTE> out(size);
  ::CreateWellKnownSid(type, nullptr, out.data(), &size);
  out.resize(size);
  return out;
}

// The entry points at sid's bytes rather than copying them, so sid must outlive every use of the
// entry.
EXPLICIT_ACCESSW grant(std::vector<BYTE>& sid, unsigned long rights) {
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  return entry;
}

void apply(const std::string& path, PACL base, std::vector<EXPLICIT_ACCESSW>& entries,
           SECURITY_INFORMATION how) {
  PACL acl = nullptr;
  // SetEntriesInAclW allocates the merged list, freed with LocalFree once it has been applied.
  ASSERT_EQ(::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), base, &acl),
            DWORD{ERROR_SUCCESS});
  std::wstring wide = core::Widen(path);
  const DWORD code =
      ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, how, nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  ASSERT_EQ(code, DWORD{ERROR_SUCCESS})
      << core::WindowsError("set the access list of " + path, code).text();
}

}  // namespace

void SetAccess(const std::string& path, std::initializer_list<Principal> principals,
               unsigned long rights) {
  // Every identifier is stored before any entry points into it, and sids lives until apply
  // returns.
  std::vector<std::vector<BYTE>> sids;
  for (Principal p : principals) sids.push_back(sidOf(p));
  std::vector<EXPLICIT_ACCESSW> entries;
  for (auto& sid : sids) entries.push_back(grant(sid, rights));
  // PROTECTED_DACL_SECURITY_INFORMATION blocks inheritance from the parent, so only these grants
  // apply.
  apply(path, nullptr, entries, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
}

void AddGrant(const std::string& path, Principal principal, unsigned long rights) {
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = core::Widen(path);
  ASSERT_EQ(::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &current, nullptr, &descriptor),
            DWORD{ERROR_SUCCESS});
  std::vector<BYTE> sid = sidOf(principal);
  std::vector<EXPLICIT_ACCESSW> entries{grant(sid, rights)};
  // current points into descriptor, so descriptor is freed only after apply has used it.
  apply(path, current, entries, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
  ::LocalFree(descriptor);
}

}  // namespace velmor::testing
