// The Windows form of the installer at rest: the download directory's protected access list, a
// reparse point in the installer's place, and a data folder others can change.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/win32.h"
#include "installer_fixture.h"
#include "support/access_list_windows.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/errors.h"
#include "updater/installer_file.h"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;

// Whether the access list of path inherits nothing and grants only the local system and the
// Administrators group.
bool administratorsAlone(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = core::Widen(path);
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = dacl != nullptr && ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
            (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ok = ::GetAce(dacl, i, &ace);
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (!ok || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
  }
  ::LocalFree(descriptor);
  return ok;
}

TEST(StoreInstaller, TheDownloadDirectoryIsTheAdministratorsAlone) {
  velmor::testing::TempDir tmp;
  ProgramDataScope data(tmp.path());
  const std::string body = installerBytes();
  auto path = storeInstaller(core::as_bytes(body), manifestOf(body));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(administratorsAlone(downloadDirectory()));
  EXPECT_TRUE(administratorsAlone(*path));
}

TEST(StoreInstaller, NoInstallerIsKeptWhereOthersCouldChangeIt) {
  velmor::testing::TempDir tmp;
  const std::string root = tmp / "data";
  fs::create_directories(root + "/Orvantis");
  velmor::testing::AddGrant(root + "/Orvantis", velmor::testing::Principal::everyone,
                            FILE_GENERIC_WRITE);
  ProgramDataScope data(root);
  const std::string body = installerBytes();
  auto path = storeInstaller(core::as_bytes(body), manifestOf(body));
  ASSERT_FALSE(path);
  EXPECT_EQ(
      path.error().text().rfind("download directory: untrusted path " + root + "/Orvantis", 0), 0u)
      << path.error().text();
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path(), ec))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST(VerifyInstallerFile, ALinkToTheInstallerIsNotIt) {
  const std::string body = installerBytes();
  velmor::testing::TempDir tmp;
  const std::string path = tmp / "setup.exe";
  writeFile(path + ".real", body);
  ASSERT_TRUE(::CreateSymbolicLinkW(core::Widen(path).c_str(), core::Widen(path + ".real").c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      << core::LastWindowsError("link").text();
  const core::Error err = verifyInstallerFile(path, manifestOf(body));
  EXPECT_EQ(err.text(), "installer " + path + ": not a regular file");
}

}  // namespace
}  // namespace velmor::updater
