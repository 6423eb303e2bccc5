// The Linux form keeps the modes it is given: the private files are 0600, their folders 0700.
#include <sys/stat.h>

#include "core/file.h"
#include "file_fixture.h"

namespace velmor::core {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(FileTest, ReplacedFileTakesTheNewMode) {
  std::string path = dir_ + "/prefs.json";
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes("old contents"), 0600, "prefs-"));
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes("new"), 0640, "prefs-"));
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST_F(FileTest, MadeDirectoriesTakeTheMode) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MakeDirectories(deep, 0700));
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b", deep}) EXPECT_EQ(modeOf(d), 0700u) << d;
  ASSERT_FALSE(MakeDirectory(dir_ + "/one", 0700));
  EXPECT_EQ(modeOf(dir_ + "/one"), 0700u);
}

// Readers that never pause never see a torn file: Linux swaps the name under an open reader.
TEST_F(FileTest, ReadersSeeOldOrNewNeverAMix) { readersSeeOldOrNew(std::chrono::milliseconds(0)); }

}  // namespace
}  // namespace velmor::core
