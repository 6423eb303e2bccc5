/*
 * Checks on Linux that LockData sets directories to 0700 and files, FIFOs included, to 0600
 * without changing owners. It stops with an error at the first symbolic link, even when the root
 * itself is a link. Entries visited before the link stay changed and later ones keep their modes,
 * so the tests pin down the walk order. Each tree is built in a temporary directory with known
 * starting modes, so every change shows.
 */
#include "platform/lock_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

// Returns only the permission bits, or 0 when lstat fails. lstat reports a link's own mode, not
// its target's.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Builds a tree under root from relative paths: "x/" is a directory, "x" a file, "x->t" a
// symbolic link to t. Every directory starts with mode 0755 and every file with 0644.
void build(const std::string& root, std::initializer_list<std::string> entries) {
  for (const auto& e : entries) {
    auto arrow = e.find("->");
    if (arrow != std::string::npos) {
      // The link target is stored as given, so the absolute targets used below point outside the
      // tree.
      ASSERT_EQ(::symlink(e.substr(arrow + 2).c_str(), (root + "/" + e.substr(0, arrow)).c_str()),
                0);
    } else if (e.back() == '/') {
      // The umask may cut the mode passed to mkdir, so the chmod below sets 0755 exactly.
      ASSERT_EQ(::mkdir((root + "/" + e).c_str(), 0755), 0);
      ::chmod((root + "/" + e).c_str(), 0755);
    } else {
      // The stream is a temporary, so the file is written and closed before chmod runs.
      std::ofstream(root + "/" + e) << "data";
      ::chmod((root + "/" + e).c_str(), 0644);
    }
  }
  ::chmod(root.c_str(), 0755);
}

TEST(LockDataTest, DirectoriesGet0700AndFiles0600) {
  velmor::testing::TempDir dir;
  build(dir.path(), {"a", "b/", "b/c", "b/d/", "b/d/e", "f"});
  ASSERT_FALSE(LockData(dir.path()));
  // The empty relative path stands for the root itself, which also becomes 0700.
  std::map<std::string, mode_t> want = {{"", 0700},     {"/a", 0600},   {"/b", 0700},
                                        {"/b/c", 0600}, {"/b/d", 0700}, {"/b/d/e", 0600},
                                        {"/f", 0600}};
  for (const auto& [rel, mode] : want) EXPECT_EQ(mode_of(dir.path() + rel), mode) << rel;
}

TEST(LockDataTest, LinkStopsTheWalkAfterEarlierEntries) {
  velmor::testing::TempDir target;
  build(target.path(), {"outside"});
  velmor::testing::TempDir dir;
  // Walk order: root, a, b, b/c, b/l (the link), b/z, m.
  build(dir.path(), {"a", "b/", "b/c", "b/l->" + target.path() + "/outside", "b/z", "m"});
  auto err = LockData(dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected link in private data: " + dir.path() + "/b/l");
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  EXPECT_EQ(mode_of(dir.path() + "/a"), 0600u);
  EXPECT_EQ(mode_of(dir.path() + "/b"), 0700u);
  EXPECT_EQ(mode_of(dir.path() + "/b/c"), 0600u);
  // b/z and m come after the link in the walk and keep 0644, and the target outside the tree is
  // never changed.
  EXPECT_EQ(mode_of(dir.path() + "/b/z"), 0644u);
  EXPECT_EQ(mode_of(dir.path() + "/m"), 0644u);
  EXPECT_EQ(mode_of(target.path() + "/outside"), 0644u);
}

TEST(LockDataTest, LinkToDirectoryIsNotFollowed) {
  velmor::testing::TempDir target;
  build(target.path(), {"inner"});
  velmor::testing::TempDir dir;
  build(dir.path(), {"d->" + target.path()});
  auto err = LockData(dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected link in private data: " + dir.path() + "/d");
  EXPECT_EQ(mode_of(target.path()), 0755u);
  EXPECT_EQ(mode_of(target.path() + "/inner"), 0644u);
}

TEST(LockDataTest, RootLinkFailsBeforeAnyChange) {
  velmor::testing::TempDir target;
  build(target.path(), {"a"});
  velmor::testing::TempDir dir;
  std::string root = dir / "root";
  ASSERT_EQ(::symlink(target.path().c_str(), root.c_str()), 0);
  auto err = LockData(root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected link in private data: " + root);
  EXPECT_EQ(mode_of(target.path()), 0755u);
  EXPECT_EQ(mode_of(target.path() + "/a"), 0644u);
}

TEST(LockDataTest, MissingRootIsAnError) {
  velmor::testing::TempDir dir;
  auto err = LockData(dir / "absent");
  ASSERT_TRUE(err);
  // The error text is the failing call, the path and the system's message for the error.
  EXPECT_EQ(err.text(), "lstat " + (dir / "absent") + ": No such file or directory");
}

TEST(LockDataTest, OwnerIsUntouchedAndSpecialFilesAreLocked) {
  velmor::testing::TempDir dir;
  build(dir.path(), {"f"});
  std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &before), 0);
  // Only the super-user can chown to another id. Otherwise the owner check below compares against
  // the file's original owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "f").c_str(), 4321, 4321), 0);
  }
  ASSERT_FALSE(LockData(dir.path()));
  struct stat after {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, ::geteuid() == 0 ? 4321u : before.st_uid);
  EXPECT_EQ(after.st_gid, ::geteuid() == 0 ? 4321u : before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(mode_of(fifo), 0600u);
}

TEST(LockDataTest, RootThatIsAFileIsLocked) {
  velmor::testing::TempDir dir;
  build(dir.path(), {"only"});
  ASSERT_FALSE(LockData(dir / "only"));
  EXPECT_EQ(mode_of(dir / "only"), 0600u);
}

}  // namespace
}  // namespace velmor::platform
