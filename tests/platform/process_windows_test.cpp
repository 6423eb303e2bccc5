/*
 * Checks on Windows that Admin matches IsUserAnAdmin, and that ExecutablePath names this test
 * binary by an absolute path.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "core/win32.h"

#include <shlobj.h>

#include <filesystem>

namespace velmor::platform {
namespace {

TEST(Process, AdminIsTheAdministratorsGroupInForce) { EXPECT_EQ(Admin(), ::IsUserAnAdmin() != 0); }

TEST(Process, ExecutablePathIsThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  // Holds only while the suite builds as platform_test.exe.
  EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_test.exe");
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
}

}  // namespace
}  // namespace velmor::platform
