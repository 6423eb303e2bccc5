/*
 * Windows versions of two identity tests. Bytes that DPAPI cannot open carry its
 * ERROR_INVALID_DATA text under the open-failure prefix, while still reporting EBADMSG. A
 * directory link in the device directory stops both machine operations before the key file is
 * written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "core/win32.h"
#include "identity/identity.h"
#include "identity_fixture.h"
#include "support/directory_link_windows.h"

namespace velmor::identity {
namespace {

TEST_F(IdentityTest, GarbageFileCannotBeOpened) {
  std::ofstream(path_) << "not a sealed key at all, just text";
  auto r = Load(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Не удалось открыть идентификатор компьютера: " +
                                  core::WindowsError("unprotect", ERROR_INVALID_DATA).text());
  EXPECT_TRUE(r.error().has_code(EBADMSG));
}

TEST_F(IdentityTest, LinkInDeviceDirectoryStopsBeforeReading) {
  velmor::testing::TempDir elsewhere;
  ASSERT_FALSE(core::MakeDirectories(DeviceDirectory(), 0700));
  velmor::testing::DirectoryLinks links;
  // A directory link standing where a file name is expected must still be taken for a link and
  // refused.
  ASSERT_FALSE(links.Make(DeviceDirectory() + "/adapter.json", elsewhere.path()));
  for (auto* op : {&LoadMachine, &RotateMachine}) {
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "unexpected link in private data: " + DeviceDirectory() + "/adapter.json");
    EXPECT_FALSE(std::filesystem::exists(MachineIdentityPath()));
  }
}

}  // namespace
}  // namespace velmor::identity
