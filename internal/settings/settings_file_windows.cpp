#include <aclapi.h>

#include <memory>
#include <vector>

#include "core/win32.h"
#include "settings/settings_file.h"

namespace velmor::settings {

namespace {

using core::Error;

// The rights that let a principal change what the file says or who may change it.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// This process's user: the owner of a development tree's files.
std::vector<BYTE> processUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> out(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

// The local system, the Administrators group and this process's user may write the file; the
// "owner rights" principal stands for the owner, which is one of them once the owner passed.
bool trustedPrincipal(PSID sid, const std::vector<BYTE>& self) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) ||
         (!self.empty() && ::EqualSid(sid, const_cast<BYTE*>(self.data())));
}

// Whether an entry of the access list lets someone else than those write. Only plain grants
// name their principal where this reads it; any other kind of grant with a write right counts
// as one for somebody else. Entries that only pass on to children do not apply to the file.
bool grantsWriteToOthers(const ACE_HEADER* ace, const std::vector<BYTE>& self) {
  if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0) return false;
  switch (ace->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE: {
      const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
      return (allowed->Mask & kWriteRights) != 0 &&
             !trustedPrincipal(const_cast<DWORD*>(&allowed->SidStart), self);
    }
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      return (reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask & kWriteRights) != 0;
    default:
      return false;  // denials and audits take nothing away from the owner's side
  }
}

// A missing access list grants everyone everything.
bool writableByOthers(const ACL* dacl, const std::vector<BYTE>& self) {
  if (dacl == nullptr) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &ace)) return true;
    if (grantsWriteToOthers(static_cast<const ACE_HEADER*>(ace), self)) return true;
  }
  return false;
}

// The access rule is read from the handle opened here, so that it is the rule of the entry
// looked at, not of whatever a path names a moment later.
Error checkOwnerAndAccess(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD code =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &raw);
  if (code != ERROR_SUCCESS) return core::WindowsError("read the access rule", code);
  std::unique_ptr<void, LocalFreer> descriptor(raw);
  const std::vector<BYTE> self = processUser();
  if (owner == nullptr || !(::IsWellKnownSid(owner, WinLocalSystemSid) ||
                            ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                            (!self.empty() && ::EqualSid(owner, const_cast<BYTE*>(self.data())))))
    return Error::New("not owned by root");
  if (writableByOthers(dacl, self)) return Error::New("writable by other users");
  return {};
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

core::Result<bool> trustedSettingsFile(const std::string& path) {
  // Opened as itself: a link is not followed, a directory opens too so that it can be refused
  // by name.
  HANDLE raw =
      ::CreateFileW(core::Widen(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (missing(code)) return false;
    return core::WindowsError("stat " + path, code);
  }
  OwnedHandle file(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(raw, &info)) return core::LastWindowsError("stat " + path);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Error::New("unexpected link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(raw) != FILE_TYPE_DISK)
    return Error::New("not a regular file");
  if (auto err = checkOwnerAndAccess(raw)) return err;
  return true;
}

}  // namespace velmor::settings
