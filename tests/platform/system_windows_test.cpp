/*
 * Checks that System on Windows builds a tool's path from SystemRoot and System32, reads
 * SystemRoot anew at each call, and never looks in PATH; ScopedVariable puts each variable it
 * changes back when the test ends.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/win32.h"
#include "platform/system.h"
#include "support/scoped_variable_windows.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

using testing::ScopedVariable;

struct RootCase {
  const char* systemRoot;  // nullptr: unset
  std::string path;
};

// Each case changes SystemRoot before calling. A trailing backslash is not doubled, as in
// D:\WinNT\System32\netsh.exe, and an empty or unset root leaves the relative System32\netsh.exe.
TEST(SystemTest, ToolsAreInSystem32OfTheSystemRootReadAtEachCall) {
  ScopedVariable systemRoot(L"SystemRoot");
  for (const auto& c :
       {RootCase{"C:\\Windows", "C:\\Windows\\System32\\netsh.exe"},
        RootCase{"D:\\WinNT\\", "D:\\WinNT\\System32\\netsh.exe"},
        RootCase{"", "System32\\netsh.exe"}, RootCase{nullptr, "System32\\netsh.exe"}}) {
    if (c.systemRoot)
      systemRoot.Set(c.systemRoot);
    else
      systemRoot.Unset();
    EXPECT_EQ(System("netsh.exe"), c.path) << (c.systemRoot ? c.systemRoot : "unset");
  }
}

TEST(SystemTest, FindsTheSystemsOwnTools) {
  for (const char* tool : {"cmd.exe", "netsh.exe", "ping.exe"}) {
    // GetFileAttributesW returns INVALID_FILE_ATTRIBUTES when nothing exists at the path.
    const DWORD attributes = ::GetFileAttributesW(core::Widen(System(tool)).c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << System(tool);
  }
}

TEST(SystemTest, NeverSearchesPath) {
  velmor::testing::TempDir dir;
  // The tool exists only in the directory put on PATH; the expected answer still lies under
  // C:\Windows\System32.
  std::ofstream(dir / "velmor-tool-only-on-path.exe") << "MZ";
  ScopedVariable path(L"PATH"), systemRoot(L"SystemRoot");
  path.Set(dir.path());
  systemRoot.Set("C:\\Windows");
  EXPECT_EQ(System("velmor-tool-only-on-path.exe"),
            "C:\\Windows\\System32\\velmor-tool-only-on-path.exe");
}

}  // namespace
}  // namespace velmor::platform
