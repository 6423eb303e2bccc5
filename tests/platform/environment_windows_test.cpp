/*
 * Checks on Windows that the environment functions return paths written with forward slashes and
 * read ProgramData, LOCALAPPDATA and COMPUTERNAME at each call. When a variable is empty or unset,
 * they fall back to the system's folders and name. ScopedVariable puts each variable back when its
 * test ends, so tests can set and unset freely. One test starts cmd.exe through Run to show that
 * the value given to SetProgramData reaches a started program.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/win32.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "support/scoped_variable_windows.h"

namespace velmor::platform {
namespace {

using testing::ScopedVariable;

// A path passes only if it is nonempty, holds no backslash and is absolute. For example,
// C:/ProgramData passes, but ProgramData and C:\x do not.
bool absoluteWithSlashes(const std::string& path) {
  return !path.empty() && path.find('\\') == std::string::npos &&
         std::filesystem::path(core::Widen(path)).is_absolute();
}

TEST(EnvironmentTest, PathsFollowProgramDataAtEachCallWrittenWithSlashes) {
  ScopedVariable programData(L"ProgramData");
  programData.Set("D:\\Data\\a");
  EXPECT_EQ(ProgramData(), "D:/Data/a");
  EXPECT_EQ(DataDirectory(), "D:/Data/a/Orvantis/device");
  programData.Set("E:\\b");
  EXPECT_EQ(OrvantisDirectory(), "E:/b/Orvantis");
  SetProgramData("F:/c");
  EXPECT_EQ(DataDirectory(), "F:/c/Orvantis/device");
  ASSERT_NE(std::getenv("ProgramData"), nullptr);
  EXPECT_STREQ(std::getenv("ProgramData"), "F:/c");
}

TEST(EnvironmentTest, WithoutProgramDataTheSystemsFolder) {
  ScopedVariable programData(L"ProgramData");
  // An unset variable and an empty one must both lead to the system's folder.
  for (bool empty : {false, true}) {
    if (empty)
      programData.Set("");
    else
      programData.Unset();
    EXPECT_TRUE(absoluteWithSlashes(ProgramData())) << ProgramData();
    EXPECT_EQ(DataDirectory(), ProgramData() + "/Orvantis/device");
  }
}

// The data-root flag reaches the programs the process starts, as the installer it runs.
TEST(EnvironmentTest, TheSetRootReachesStartedPrograms) {
  ScopedVariable programData(L"ProgramData");
  SetProgramData("F:/velmor root");
  // The command echoes the variable and exits with 1, so Run reports an error whose text carries
  // the program's output after the exit status.
  auto err = platform::Run(System("cmd.exe"), {"/c", "echo %ProgramData%& exit 1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), System("cmd.exe") + ": exit status 1: F:/velmor root");
}

TEST(EnvironmentTest, LocalAppDataFromItsVariableOrTheUsersFolder) {
  ScopedVariable localAppData(L"LOCALAPPDATA");
  localAppData.Set("C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(LocalAppData(), "C:/Users/u/AppData/Local");
  localAppData.Unset();
  EXPECT_TRUE(absoluteWithSlashes(LocalAppData())) << LocalAppData();
}

TEST(EnvironmentTest, ComputerNameFallsBackToTheSystemsName) {
  ScopedVariable computerName(L"COMPUTERNAME");
  computerName.Set("DESK-7");
  EXPECT_EQ(ComputerName(), "DESK-7");
  computerName.Unset();
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(name, &size));
  EXPECT_EQ(ComputerName(), core::Narrow(std::wstring_view(name, size)));
  EXPECT_FALSE(ComputerName().empty());
}

}  // namespace
}  // namespace velmor::platform
