/*
 * Checks the Windows path check two ways. The first builds real files and directories under a
 * scratch directory, sets their access lists from SDDL, and runs CheckTrustedPath. The second
 * parses owners and access lists from SDDL, or builds one by hand, and passes them to
 * checkEntrySecurity under the fixed name C:/x. There, OthersMay::addEntries is given for entries
 * further up a path and changeNothing for the target, so the same grant can pass in one role and
 * be refused in the other.
 */
#include "platform/trusted_path.h"

#include <gtest/gtest.h>

#include "core/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/trusted_path_windows.h"
#include "support/directory_link_windows.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// Everyone may do everything, the rule of an entry left open to all.
constexpr const char* kOpenToEveryone = "D:(A;OICI;FA;;;WD)";

// links is handed to each case so any directory link it makes lives until the check is done.
struct PlaceCase {
  const char* name;
  // Builds the place under root (a directory of this user's) and returns the path to check.
  std::function<std::string(const std::string& root, testing::DirectoryLinks& links)> make;
  std::string refusal;  // what the error ends with; empty for no error
};

// Only the access list taken from the parsed SDDL is applied, through DACL_SECURITY_INFORMATION,
// so the entry's owner stays as created.
void setAccess(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // An ASSERT in a void helper only returns from the helper, and the calling test goes on.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      core::Widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  std::wstring wide = core::Widen(path);
  EXPECT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
}

std::string file(const std::string& path, const char* sddl = nullptr) {
  // The parent path is built from the widened string, so the directories are created from the
  // UTF-16 form of the name.
  fs::create_directories(fs::path(core::Widen(path)).parent_path());
  std::ofstream(path) << "MZ";
  if (sddl) setAccess(path, sddl);
  return path;
}

std::string directory(const std::string& path, const char* sddl = nullptr) {
  fs::create_directories(core::Widen(path));
  if (sddl) setAccess(path, sddl);
  return path;
}

TEST(TrustedPath, OnlyAPlaceNoOtherUserCanChangeIsTrusted) {
  const std::vector<PlaceCase> cases = {
      {"a file of ours", [](auto r, auto&) { return file(r + "/u/setup.exe"); }, ""},
      {"the directory itself", [](auto r, auto&) { return directory(r + "/u"); }, ""},
      {"written with backslashes",
       [](auto r, auto&) {
         file(r + "/u/setup.exe");
         std::string path = r + "/u/setup.exe";
         // Every slash is turned into a backslash after the file is made, so the same file is
         // checked under the other separator.
         for (auto& c : path)
           if (c == '/') c = '\\';
         return path;
       },
       ""},
      {"a file others may write",
       [](auto r, auto&) { return file(r + "/u/setup.exe", kOpenToEveryone); },
       "writable by other users"},
      {"its directory others may write",
       [](auto r, auto&) {
         // The directory's rule is set before the file is made, and the file gets no rule of its
         // own, so the refusal comes from the directory.
         directory(r + "/u", kOpenToEveryone);
         return file(r + "/u/setup.exe");
       },
       "writable by other users"},
      {"a directory further up others may change",
       [](auto r, auto&) {
         directory(r + "/open", kOpenToEveryone);
         directory(r + "/open/u");
         return file(r + "/open/u/setup.exe");
       },
       "writable by other users"},
      {"a linked directory",
       [](auto r, auto& links) {
         file(r + "/real/setup.exe");
         // Make returning no error means the link was made; the check then meets it as a reparse
         // point on the way to the file.
         EXPECT_FALSE(links.Make(r + "/u", r + "/real"));
         return r + "/u/setup.exe";
       },
       "a reparse point"},
      {"a relative path", [](auto, auto&) { return std::string("u/setup.exe"); },
       "not an absolute path"},
      {"a path without its drive", [](auto, auto&) { return std::string("/u/setup.exe"); },
       "not an absolute path"},
  };
  for (const auto& c : cases) {
    velmor::testing::TempDir tmp;
    // Declared after tmp, links is destroyed first at the end of each pass, so whatever it holds
    // goes before the scratch directory is removed.
    testing::DirectoryLinks links;
    const std::string path = c.make(tmp.path(), links);
    core::Error err = CheckTrustedPath(path);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().ends_with(c.refusal)) << c.name << ": " << err.text();
  }
}

TEST(TrustedPath, AMissingFileIsAnError) {
  velmor::testing::TempDir tmp;
  // The scratch directory exists but holds no such file.
  auto err = CheckTrustedPath(tmp / "missing.exe");
  ASSERT_TRUE(err);
  // The missing file is reported with the errno code ENOENT, not only as text.
  EXPECT_TRUE(err.has_code(ENOENT)) << err.text();
}

// This process's user as SDDL writes it.
std::string currentUser() {
  HANDLE token = nullptr;
  // Any failure gives an empty string, which makes the SDDL of "this user's" case fail to parse at
  // its ASSERT.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // Room for the TOKEN_USER header plus the largest SID, which the returned User.Sid points into.
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  std::string out;
  wchar_t* text = nullptr;
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    out = core::Narrow(text);
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

struct RuleCase {
  const char* name;
  std::string sddl;
  // Whether the entry is checked as one further up, where adding entries is allowed, or as the
  // target, where nothing may be changed.
  OthersMay others;
  std::string refusal;  // what the error ends with; empty for no error
};

// The owners and access lists Wine cannot give a file (it makes both from the Unix owner and
// mode), judged as the system parses them.
TEST(TrustedPath, OwnersAndAccessListsAsTheSystemReadsThem) {
  // The SID the "installer service's" case gives as owner and sole grantee.
  const std::string installer = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const auto changeNothing = OthersMay::changeNothing, addEntries = OthersMay::addEntries;
  // Owners of the system, Administrators, this user and that service pass, and any other owner is
  // refused by its SID string. Grants only of reading pass. Inherit-only entries and denials grant
  // nothing to the entry itself, and an empty list grants nothing at all. A missing list is
  // refused even with addEntries. The grant in "entries added" passes further up but not where the
  // target lies.
  const std::vector<RuleCase> cases = {
      {"the system's own", "O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", changeNothing, ""},
      {"the Administrators'", "O:BAD:(A;;FA;;;BA)", changeNothing, ""},
      {"this user's", "O:" + currentUser() + "D:(A;;FA;;;" + currentUser() + ")", changeNothing,
       ""},
      {"the installer service's", "O:" + installer + "D:(A;;FA;;;" + installer + ")", changeNothing,
       ""},
      {"another user's", "O:BUD:(A;;FA;;;SY)", changeNothing, "owned by S-1-5-32-545"},
      {"everyone's", "O:WDD:(A;;FA;;;SY)", addEntries, "owned by S-1-1-0"},
      {"read by all", "O:SYD:(A;;FA;;;SY)(A;;FR;;;WD)(A;;FRFX;;;BU)", changeNothing, ""},
      {"written by the users", "O:SYD:(A;;FA;;;SY)(A;;FW;;;BU)", changeNothing,
       "writable by other users"},
      {"appended to by anyone", "O:SYD:(A;;FA;;;SY)(A;;0x4;;;WD)", changeNothing,
       "writable by other users"},
      {"its rule changed by anyone", "O:SYD:(A;;FA;;;SY)(A;;WD;;;AU)", addEntries,
       "writable by other users"},
      {"taken over by anyone", "O:SYD:(A;;FA;;;SY)(A;;WO;;;AU)", addEntries,
       "writable by other users"},
      {"removed by anyone", "O:SYD:(A;;FA;;;SY)(A;;SD;;;AU)", addEntries,
       "writable by other users"},
      {"its entries removed by anyone", "O:SYD:(A;;FA;;;SY)(A;;0x40;;;AU)", addEntries,
       "writable by other users"},
      {"everything to anyone", "O:SYD:(A;;GA;;;AU)", addEntries, "writable by other users"},
      {"entries added further up (C:\\)", "O:SYD:(A;;FA;;;SY)(A;;0x6;;;AU)(A;;FRFX;;;BU)",
       addEntries, ""},
      {"entries added where the target lies", "O:SYD:(A;;FA;;;SY)(A;;0x6;;;AU)", changeNothing,
       "writable by other users"},
      {"generic writes further up", "O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)", addEntries, ""},
      {"inherited only by what it will hold",
       "O:SYD:(A;;FA;;;SY)(A;OICIIO;FA;;;CO)(A;OICIIO;GA;;;BU)", changeNothing, ""},
      {"a denial is no grant", "O:SYD:(D;;FA;;;WD)(A;;FA;;;SY)", changeNothing, ""},
      {"an empty list", "O:SYD:", changeNothing, ""},
      {"no list at all", "O:SY", addEntries, "writable by other users"},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        core::Widen(c.sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << c.name << ": " << c.sddl;
    // The name is fixed, so the whole error text can be compared.
    core::Error err = checkEntrySecurity("C:/x", descriptor, c.others);
    ::LocalFree(descriptor);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    // The text must be exactly the prefix with the path, then the refusal.
    EXPECT_EQ(err.text(), "untrusted path C:/x: " + c.refusal) << c.name;
  }
}

// A list that is there but null lets everybody do everything (built by hand: Wine's SDDL reader
// makes an empty list of "D:NO_ACCESS_CONTROL").
TEST(TrustedPath, ANullAccessListIsOpenToAll) {
  // Built by hand because the case needs a list that is present but null.
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
  // The owner is the system, which alone would pass, so any refusal comes from the list.
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, system, FALSE));
  // present TRUE with a nullptr list makes the list null, not missing.
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  // Even the lenient addEntries role refuses a null list.
  core::Error err = checkEntrySecurity("C:/x", &descriptor, OthersMay::addEntries);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "untrusted path C:/x: writable by other users");
}

}  // namespace
}  // namespace velmor::platform
