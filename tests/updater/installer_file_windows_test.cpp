// The Windows form of the installer at rest: no installer is kept below a data folder that
// Everyone may change. Under Wine an access list is made from the Unix mode, so the download
// directory's protected list cannot be read back, and reparse points cannot be planted
// (CreateSymbolicLinkW reports success and makes nothing).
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

}  // namespace
}  // namespace velmor::updater
