/*
 * Checks that the data paths follow ProgramData at each call. It also checks that MakeDirectories
 * creates every missing level with the given mode, succeeds again on an existing tree and reports
 * a file that blocks a level.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.h"

namespace velmor::platform {
namespace {

TEST(PathsTest, FollowProgramDataAtEachCall) {
  ::setenv("ProgramData", "/srv/a", 1);
  EXPECT_EQ(DataDirectory(), "/srv/a/Orvantis/device");
  ::setenv("ProgramData", "/srv/b", 1);
  EXPECT_EQ(OrvantisDirectory(), "/srv/b/Orvantis");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(ProgramData(), "/var/lib");
  ::unsetenv("ProgramData");
  EXPECT_EQ(DataDirectory(), "/var/lib/Orvantis/device");
}

TEST(PathsTest, MakeDirectoriesCreatesMissingParentsPrivately) {
  testing::TempDir dir;
  std::string deep = dir / "x/y/z";
  ASSERT_FALSE(MakeDirectories(deep, 0700));
  for (const auto& p : {dir / "x", dir / "x/y", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Every level, not only the last, must carry the requested 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A second call on directories that already exist is no error.
  EXPECT_FALSE(MakeDirectories(deep, 0700));
}

TEST(PathsTest, MakeDirectoriesRefusesAFileInTheWay) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto err = MakeDirectories(dir / "file/sub", 0700);
  ASSERT_TRUE(err);
  // The error names the level that failed, dir/file, not the full path that was asked for.
  EXPECT_EQ(err.text(), "mkdir " + (dir / "file") + ": Not a directory");
}

}  // namespace
}  // namespace velmor::platform
