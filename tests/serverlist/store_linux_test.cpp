// The cache file's modes, which Linux keeps on the file itself (on Windows the data root's DACL
// protects what is inside it).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/file.h"
#include "store_fixture.h"

namespace velmor::serverlist {
namespace {

using testing::directory;
using testing::StoreTest;

TEST_F(StoreTest, CacheFileAndItsDirectoryHavePrivateModes) {
  ASSERT_EQ(acceptText(*open(), issuer_.root(), true, issuer_.seal(directory(2))), "");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(core::DirName(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace velmor::serverlist
