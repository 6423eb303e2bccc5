/*
 * Checks that System resolves a tool name to a fixed system directory on Linux and never looks in
 * PATH.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

TEST(SystemTest, FindsToolInSystemDirectory) {
  // Any of four system locations counts, since systems differ in which of them holds sh.
  std::string path = System("sh");
  EXPECT_TRUE(path == "/usr/sbin/sh" || path == "/usr/bin/sh" || path == "/sbin/sh" ||
              path == "/bin/sh")
      << path;
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}

TEST(SystemTest, NeverSearchesPath) {
  velmor::testing::TempDir dir;
  std::string tool = dir / "velmor-tool-only-on-path";
  std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
  ::chmod(tool.c_str(), 0755);
  // An unset PATH is saved as an empty string.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  // PATH is put back before any expectation runs, so a failing check still leaves the process's
  // PATH as it was.
  std::string path = System("velmor-tool-only-on-path");
  ::setenv("PATH", saved.c_str(), 1);
  // The tool exists only in the PATH directory, yet System still answers with a name under
  // /usr/sbin.
  EXPECT_EQ(path, "/usr/sbin/velmor-tool-only-on-path");
}

}  // namespace
}  // namespace velmor::platform
