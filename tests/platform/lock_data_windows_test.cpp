/*
 * Checks the Windows parts behind LockData: the security descriptor text from privateAccessRule,
 * the visit order and stopping rules of walkPrivateData, and LockData applying the rule. The walk
 * visits the root first, then each directory's entries depth first in name order. The callback
 * gets an open handle, the path joined with / and whether the entry is a directory. A directory
 * link anywhere, the root included, ends the walk with an error, and so does the first error a
 * callback returns.
 */
#include "platform/lock_data_windows.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/lock_data.h"
#include "support/directory_link_windows.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

using Visit = std::pair<std::string, bool>;  // path, directory

// Builds a tree under root from relative paths: "x/" is a directory, "x" a file, "x->t" a link
// to the directory t (itself relative to target), kept in links.
void build(const std::string& root, std::initializer_list<std::string> entries,
           testing::DirectoryLinks* links = nullptr, const std::string& target = "") {
  for (const auto& e : entries) {
    auto arrow = e.find("->");
    if (arrow != std::string::npos) {
      ASSERT_NE(links, nullptr);
      // The link's target is taken relative to target. For example, b/l->outside built with target
      // T points at T/outside.
      auto err = links->Make(root + "/" + e.substr(0, arrow), target + "/" + e.substr(arrow + 2));
      ASSERT_FALSE(err) << err.text();
    } else if (e.back() == '/') {
      ASSERT_TRUE(std::filesystem::create_directory(root + "/" + e));
    } else {
      // The stream is a temporary, so the file is written and closed within this statement.
      std::ofstream(root + "/" + e) << "data";
    }
  }
}

// Walks root and records what the walk visits, changing nothing.
std::pair<core::Error, std::vector<Visit>> record(const std::string& root) {
  std::vector<Visit> visits;
  // The callback changes nothing and always succeeds, so only the walk itself can end early, and
  // visits holds everything it reached.
  auto err = walkPrivateData(root, [&](HANDLE entry, const std::string& path, bool directory) {
    EXPECT_NE(entry, INVALID_HANDLE_VALUE);
    visits.emplace_back(path, directory);
    return core::Error();
  });
  return {err, visits};
}

TEST(LockDataRule, OnlyTheSystemAndTheAdministratorsInheritedByADirectorysEntries) {
  // SY is the local system and BA the built-in administrators, each with full file access (FA).
  // D:P protects the access list from inheriting the parent's entries, and OICI passes both
  // entries on to a directory's files and subdirectories.
  EXPECT_EQ(privateAccessRule(true), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(privateAccessRule(false), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

// The system reads the rule as meant: a protected access list of exactly two allow entries.
TEST(LockDataRule, TheSystemParsesItBackUnchanged) {
  // Parsing the text and writing it back out checks that the system accepts each variant and keeps
  // it in this exact form.
  for (bool directory : {true, false}) {
    const std::wstring rule = core::Widen(privateAccessRule(directory));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        rule.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    EXPECT_EQ(dacl->AceCount, 2);
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    // The text and the descriptor are both allocated by the system and are released with
    // LocalFree.
    EXPECT_EQ(std::wstring(text), rule);
    ::LocalFree(text);
    ::LocalFree(descriptor);
  }
}

TEST(LockDataWalk, TheDirectoryFirstThenDepthFirstInNameOrder) {
  velmor::testing::TempDir dir;
  // The entries are created out of name order, and the expected list puts Z before a, so the order
  // comes from a case-sensitive sort rather than from creation.
  build(dir.path(), {"f", "b/", "b/d/", "b/d/e", "b/c", "a", "Z"});
  auto [err, visits] = record(dir.path());
  ASSERT_FALSE(err) << err.text();
  const std::string r = dir.path();
  const std::vector<Visit> want = {
      {r, true},           {r + "/Z", false},  {r + "/a", false},     {r + "/b", true},
      {r + "/b/c", false}, {r + "/b/d", true}, {r + "/b/d/e", false}, {r + "/f", false}};
  EXPECT_EQ(visits, want);
}

TEST(LockDataWalk, ALinkStopsTheWalkAfterEarlierEntries) {
  velmor::testing::TempDir target;
  build(target.path(), {"outside/", "outside/inner"});
  velmor::testing::TempDir dir;
  // Walk order: root, a, b, b/c, b/l (the link), b/z, m.
  testing::DirectoryLinks links;
  build(dir.path(), {"a", "b/", "b/c", "b/l->outside", "b/z", "m"}, &links, target.path());
  auto [err, visits] = record(dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected link in private data: " + dir.path() + "/b/l");
  const std::string r = dir.path();
  const std::vector<Visit> want = {
      {r, true}, {r + "/a", false}, {r + "/b", true}, {r + "/b/c", false}};
  EXPECT_EQ(visits, want);
}

TEST(LockDataWalk, ARootThatIsALinkIsRefusedBeforeAnyVisit) {
  velmor::testing::TempDir target;
  build(target.path(), {"a"});
  velmor::testing::TempDir dir;
  const std::string root = dir / "root";
  testing::DirectoryLinks links;
  ASSERT_FALSE(links.Make(root, target.path()));
  auto [err, visits] = record(root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected link in private data: " + root);
  EXPECT_TRUE(visits.empty());
}

TEST(LockDataWalk, TheFirstErrorOfAVisitStopsIt) {
  velmor::testing::TempDir dir;
  build(dir.path(), {"a", "b", "c"});
  std::vector<std::string> seen;
  auto err = walkPrivateData(dir.path(), [&](HANDLE, const std::string& path, bool) {
    seen.push_back(path);
    // Returning an error for b ends the walk, so c is never visited and the callback's error comes
    // back unchanged.
    return path.ends_with("/b") ? core::Error::New("refused") : core::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "refused");
  EXPECT_EQ(seen, (std::vector<std::string>{dir.path(), dir / "a", dir / "b"}));
}

TEST(LockDataWalk, ARootThatIsAFileIsItsOnlyEntry) {
  velmor::testing::TempDir dir;
  build(dir.path(), {"only"});
  auto [err, visits] = record(dir / "only");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(visits, (std::vector<Visit>{{dir / "only", false}}));
}

TEST(LockData, TheSystemTakesTheRuleForEveryEntry) {
  velmor::testing::TempDir dir;
  build(dir.path(), {"a", "b/", "b/c", "b/d/", "b/d/e"});
  auto err = LockData(dir.path());
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(LockData(dir / "a")) << "a file as the root";
}

TEST(LockData, ALinkIsReported) {
  velmor::testing::TempDir target;
  build(target.path(), {"outside/"});
  velmor::testing::TempDir dir;
  testing::DirectoryLinks links;
  build(dir.path(), {"a", "l->outside"}, &links, target.path());
  auto err = LockData(dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected link in private data: " + dir.path() + "/l");
}

TEST(LockData, AMissingRootIsAnError) {
  velmor::testing::TempDir dir;
  auto err = LockData(dir / "absent");
  ASSERT_TRUE(err);
  // Only the prefix of the text is compared; the cause is checked through its errno code, ENOENT.
  EXPECT_EQ(err.text().rfind("lstat " + (dir / "absent") + ": ", 0), 0u) << err.text();
  EXPECT_TRUE(err.has_code(ENOENT));
}

}  // namespace
}  // namespace velmor::platform
