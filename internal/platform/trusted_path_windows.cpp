#include "platform/trusted_path.h"

// windows.h before the security headers.
#include "core/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/trusted_path_windows.h"

namespace velmor::platform {
namespace {

using core::Error;

// Whoever holds one of these on an entry can swap it, or give themselves the right to: deleting
// or renaming it, deleting what a directory holds, changing its access rule or its owner.
constexpr ACCESS_MASK kReplaceRights =
    DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD | GENERIC_ALL;
// And these change what it holds.
constexpr ACCESS_MASK kWriteRights = kReplaceRights | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                     FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | GENERIC_WRITE;

// The system's installer service, which owns the system's own folders.
constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

Error untrusted(const std::string& path, const std::string& why) {
  return Error::New("untrusted path " + path + ": " + why);
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = core::Narrow(text);
  ::LocalFree(text);
  return out;
}

// The accounts besides this process's own user that may own or change what the administrators
// run: the local system, the Administrators and the system's installer service.
class TrustedAccounts {
 public:
  Error load() {
    for (auto kind : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
      std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
      DWORD size = static_cast<DWORD>(sid.size());
      if (!::CreateWellKnownSid(kind, nullptr, sid.data(), &size))
        return core::LastWindowsError("trusted accounts");
      sids_.push_back(std::move(sid));
    }
    PSID installer = nullptr;
    if (!::ConvertStringSidToSidW(kTrustedInstaller, &installer))
      return core::LastWindowsError("trusted accounts");
    add(installer);
    ::LocalFree(installer);
    return addTokenUser();
  }
  bool contains(PSID sid) const {
    for (const auto& trusted : sids_) {
      if (::EqualSid(const_cast<BYTE*>(trusted.data()), sid)) return true;
    }
    return false;
  }

 private:
  void add(PSID sid) {
    const auto* bytes = static_cast<const BYTE*>(sid);
    sids_.emplace_back(bytes, bytes + ::GetLengthSid(sid));
  }
  Error addTokenUser() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
      return core::LastWindowsError("trusted accounts");
    std::vector<BYTE> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
    DWORD size = 0;
    const BOOL ok = ::GetTokenInformation(token, TokenUser, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), &size);
    const DWORD code = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return core::WindowsError("trusted accounts", code);
    add(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    return {};
  }

  std::vector<std::vector<BYTE>> sids_;
};

// An entry's owner and access rule, freed once.
class Security {
 public:
  ~Security() { ::LocalFree(descriptor_); }
  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  Error read(const std::string& path) {
    const DWORD code =
        ::GetNamedSecurityInfoW(core::Widen(path).c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor_);
    if (code != ERROR_SUCCESS) return core::WindowsError("security of " + path, code);
    return {};
  }
  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Whether an allow entry of the access rule gives someone untrusted one of the rights.
bool grantsOthers(const ACE_HEADER* ace, ACCESS_MASK rights, const TrustedAccounts& trusted) {
  if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0) return false;  // for future entries only
  switch (ace->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      return (allowed->Mask & rights) != 0 && !trusted.contains(sid);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      // Not used on files; whom it names is not looked into.
      return (reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(ace)->Mask & rights) != 0;
    default:
      return false;
  }
}

Error checkEntry(const std::string& path, OthersMay others) {
  Security security;
  if (auto err = security.read(path)) return err;
  return checkEntrySecurity(path, security.descriptor(), others);
}

struct Step {
  std::string path;
  DWORD attributes = 0;
};

}  // namespace

Error checkEntrySecurity(const std::string& path, PSECURITY_DESCRIPTOR descriptor,
                         OthersMay others) {
  TrustedAccounts trusted;
  if (auto err = trusted.load()) return err;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted))
    return core::LastWindowsError("security of " + path);
  if (owner == nullptr || !trusted.contains(owner))
    return untrusted(path, "owned by " + sidText(owner));
  BOOL present = FALSE, daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted))
    return core::LastWindowsError("security of " + path);
  if (!present || dacl == nullptr) return untrusted(path, "writable by other users");
  const ACCESS_MASK forbidden = others == OthersMay::addEntries ? kReplaceRights : kWriteRights;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return core::LastWindowsError("security of " + path);
    if (grantsOthers(static_cast<const ACE_HEADER*>(ace), forbidden, trusted))
      return untrusted(path, "writable by other users");
  }
  return {};
}

// A directory above the target's own may let others add entries (as C:\ and C:\ProgramData do):
// like a sticky directory, it lets nobody remove or rename what another owns. The directory that
// holds the target file and the target itself must be writable by nobody else.
Error CheckTrustedPath(const std::string& path) {
  const std::filesystem::path normal = std::filesystem::path(core::Widen(path)).lexically_normal();
  if (!normal.is_absolute()) return untrusted(path, "not an absolute path");
  std::vector<Step> steps;
  std::filesystem::path walked = normal.root_path();
  auto visit = [&](const std::filesystem::path& at) -> Error {
    Step s{core::Narrow(at.generic_wstring())};
    s.attributes = ::GetFileAttributesW(at.c_str());
    if (s.attributes == INVALID_FILE_ATTRIBUTES) return core::LastWindowsError("lstat " + s.path);
    // Nothing below a reparse point is looked at: it would be what the point leads to.
    if ((s.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return untrusted(s.path, "a reparse point");
    steps.push_back(std::move(s));
    return {};
  };
  if (auto err = visit(walked)) return err;
  for (const auto& part : normal.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    walked /= part;
    if (auto err = visit(walked)) return err;
  }
  const bool targetIsFile = (steps.back().attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const bool holdsTargetFile = targetIsFile && i + 2 == steps.size();
    if (auto err = checkEntry(steps[i].path,
                              holdsTargetFile ? OthersMay::changeNothing : OthersMay::addEntries))
      return err;
  }
  return checkEntry(steps.back().path, OthersMay::changeNothing);
}

}  // namespace velmor::platform
