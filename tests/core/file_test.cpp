/*
 * Checks the file helpers, each test in its own scratch folder. WriteFileAtomic writes through a
 * temporary file with the given name prefix, and the tests check that no temporary is left whether
 * the final move succeeds, is refused under no_replace, or fails. ReadFile is checked against a
 * size cap and a directory, MakeDirectories and MakeDirectory against new, existing and blocked
 * paths, and PathExists, ModificationTime and DirName against simple cases.
 */
#include "core/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "file_fixture.h"

namespace velmor::core {
namespace {

TEST_F(FileTest, ReplacesWholeFile) {
  std::string path = dir_ + "/prefs.json";
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes("old contents"), 0600, "prefs-"));
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes("new"), 0640, "prefs-"));
  auto back = ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(as_text(*back), "new");
  // entries() lists the folder sorted, so the target must be the only name in it.
  EXPECT_EQ(entries(), std::vector<std::string>{"prefs.json"}) << "no temporary file left";
}

TEST_F(FileTest, NoReplaceMoveKeepsTheFirstFile) {
  std::string path = dir_ + "/identity.dat";
  // Under no_replace a second write must fail with EEXIST instead of overwriting.
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes("first"), 0600, "id-", Replace::no_replace));
  Error e = WriteFileAtomic(path, as_bytes("second"), 0600, "id-", Replace::no_replace);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.has_code(EEXIST)) << e.text();
  EXPECT_EQ(as_text(*ReadFile(path)), "first");
  EXPECT_EQ(entries(), std::vector<std::string>{"identity.dat"}) << "temporary file removed";
}

TEST_F(FileTest, TemporaryFileRemovedWhenTheMoveFails) {
  std::string target = dir_ + "/busy";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory(target + "/child");  // a non-empty directory cannot be replaced
  // The move over a non-empty directory fails, and the only name left is the directory itself.
  Error e = WriteFileAtomic(target, as_bytes("x"), 0600, "busy-");
  ASSERT_TRUE(e);
  EXPECT_EQ(entries(), std::vector<std::string>{"busy"});
}

TEST_F(FileTest, MissingDirectoryIsAnError) {
  Error e = WriteFileAtomic(dir_ + "/none/file", as_bytes("x"), 0600, "f-");
  ASSERT_TRUE(e);
  // The missing parent folder shows through as ENOENT.
  EXPECT_TRUE(e.has_code(ENOENT)) << e.text();
}

TEST_F(FileTest, ReadFileRefusesLargeAndSpecialFiles) {
  std::string path = dir_ + "/big";
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes(std::string(100, 'x')), 0600, "b-"));
  // A limit of 99 refuses the 100-byte file and a limit of 100 takes it, so the limit counts as
  // allowed.
  auto big = ReadFile(path, 99);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrFileTooLarge()));
  EXPECT_EQ(big.error().text(), "read " + path + ": file too large");
  EXPECT_TRUE(ReadFile(path, 100));
  // A directory is refused, though not as too large.
  EXPECT_FALSE(ReadFile(dir_));
  EXPECT_FALSE(ReadFile(dir_).error().is(ErrFileTooLarge()));
}

TEST_F(FileTest, MakeDirectoriesCreatesParents) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MakeDirectories(deep, 0700));
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b", deep})
    EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
  EXPECT_FALSE(MakeDirectories(deep, 0700)) << "an existing tree is fine";
  EXPECT_FALSE(MakeDirectories(deep + "/", 0700)) << "a trailing slash is fine";
}

TEST_F(FileTest, MakeDirectoriesRefusesAFileInThePath) {
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/f", as_bytes("x"), 0600, "f-"));
  auto err = MakeDirectories(dir_ + "/f/sub", 0700);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.has_code(ENOTDIR)) << err.text();
  // Naming the file itself is refused with ENOTDIR too, rather than taken as an existing
  // directory.
  EXPECT_TRUE(MakeDirectories(dir_ + "/f", 0700).has_code(ENOTDIR));
}

TEST_F(FileTest, MakeDirectoryMakesOneLevelOnly) {
  ASSERT_FALSE(MakeDirectory(dir_ + "/one", 0700));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/one"));
  EXPECT_FALSE(MakeDirectory(dir_ + "/one", 0700)) << "an existing directory is fine";
  auto err = MakeDirectory(dir_ + "/missing/two", 0700);
  ASSERT_TRUE(err);
  // code() gives the errno directly: one level only, so the missing parent fails with ENOENT.
  EXPECT_EQ(err.code(), ENOENT) << err.text();
}

TEST_F(FileTest, ExistenceAndModificationTime) {
  const std::string path = dir_ + "/f";
  EXPECT_FALSE(PathExists(path));
  EXPECT_FALSE(ModificationTime(path));
  ASSERT_FALSE(WriteFileAtomic(path, as_bytes("x"), 0600, "f-"));
  EXPECT_TRUE(PathExists(path));
  EXPECT_TRUE(PathExists(dir_));
  // One billion seconds after the epoch, set through file_clock, so ModificationTime must convert
  // back to system_clock exactly.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
  EXPECT_EQ(ModificationTime(path), when);
}

TEST(DirName, SplitsAtTheLastSlash) {
  EXPECT_EQ(DirName("/var/lib/x.json"), "/var/lib");
  // A single leading slash keeps the root, and a name with no slash gives ".".
  EXPECT_EQ(DirName("/x"), "/");
  EXPECT_EQ(DirName("x"), ".");
}

}  // namespace
}  // namespace velmor::core
