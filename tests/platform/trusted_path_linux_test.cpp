/*
 * Runs CheckTrustedPath on places built under a fresh scratch directory: files, directories, links
 * and a sticky or open directory further up. For each case it compares the end of the error text,
 * or expects no error. Giving files to another user needs root, so the test is skipped otherwise.
 */
#include "platform/trusted_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// Used as the other user's id; the refusal text names it, as in "owned by user 65534".
constexpr uid_t kNobody = 65534;

struct PlaceCase {
  const char* name;
  // Builds the place under root (a private directory of root's) and returns the path to check.
  std::function<std::string(const std::string& root)> make;
  std::string refusal;  // what the error ends with; empty for no error
};

// Parent directories are created with default modes, and only the file gets mode. The path is
// returned so a case's lambda can return it directly.
std::string file(const std::string& path, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
  return path;
}

// create_directories leaves an existing directory alone, so chmod sets the mode either way.
std::string directory(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(TrustedPath, OnlyAPlaceNoOtherUserCanChangeIsTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::vector<PlaceCase> cases = {
      {"private directory", [](auto r) { return file(r + "/u/setup.run", 0700); }, ""},
      {"readable file", [](auto r) { return file(r + "/u/setup.run", 0644); }, ""},
      {"the directory itself", [](auto r) { return directory(r + "/u", 0700); }, ""},
      {"file writable by others", [](auto r) { return file(r + "/u/setup.run", 0666); },
       "writable by other users"},
      {"file writable by the group", [](auto r) { return file(r + "/u/setup.run", 0620); },
       "writable by other users"},
      {"file of another user",
       [](auto r) {
         auto p = file(r + "/u/setup.run", 0700);
         EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         return p;
       },
       "owned by user 65534"},
      {"its directory writable by others",
       [](auto r) {
         // The directory is made first with its mode. The later file call finds it already there
         // and leaves that mode, so 0777 is what gets checked.
         directory(r + "/u", 0777);
         return file(r + "/u/setup.run", 0700);
       },
       "writable by other users"},
      {"its directory sticky and writable by others",
       [](auto r) {
         // The sticky bit does not save the directory that directly holds the file.
         directory(r + "/u", 01777);
         return file(r + "/u/setup.run", 0700);
       },
       "writable by other users"},
      {"a sticky directory further up",
       [](auto r) {
         // An open directory higher up is accepted when sticky, because the sticky bit stops other
         // users removing or renaming entries they do not own. By contrast, the non-sticky 0777
         // directory in the further-up case is refused.
         directory(r + "/tmp", 01777);
         directory(r + "/tmp/u", 0755);
         return file(r + "/tmp/u/setup.run", 0700);
       },
       ""},
      {"a directory in a sticky directory",
       [](auto r) {
         directory(r + "/tmp", 01777);
         return directory(r + "/tmp/u", 0700);
       },
       ""},
      {"a directory further up writable by others",
       [](auto r) {
         directory(r + "/open", 0777);
         directory(r + "/open/u", 0700);
         return file(r + "/open/u/setup.run", 0700);
       },
       "writable by other users"},
      {"a directory further up of another user",
       [](auto r) {
         directory(r + "/home", 0755);
         EXPECT_EQ(::chown((r + "/home").c_str(), kNobody, kNobody), 0);
         directory(r + "/home/u", 0700);
         return file(r + "/home/u/setup.run", 0700);
       },
       "owned by user 65534"},
      {"a linked directory",
       [](auto r) {
         file(r + "/real/setup.run", 0700);
         // The link is the u component itself, so the refusal comes from a directory on the way
         // and not from the file.
         fs::create_directory_symlink(r + "/real", r + "/u");
         return r + "/u/setup.run";
       },
       "a symbolic link"},
      {"a linked file",
       [](auto r) {
         file(r + "/u/real.run", 0700);
         fs::create_symlink(r + "/u/real.run", r + "/u/setup.run");
         return r + "/u/setup.run";
       },
       "a symbolic link"},
      {"a relative path", [](auto) { return std::string("u/setup.run"); }, "not an absolute path"},
      {"a missing file", [](auto r) { return r + "/u/missing.run"; }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each case gets its own scratch directory, so no case sees another's files.
    velmor::testing::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string path = c.make(tmp.path());
    core::Error err = CheckTrustedPath(path);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      continue;
    }
    // Stops the whole test at the first case that was wrongly accepted, before err.text is read.
    ASSERT_TRUE(err) << c.name;
    // Only the tail of the text is compared, so whatever precedes the refusal stays unchecked.
    EXPECT_TRUE(err.text().ends_with(c.refusal)) << c.name << ": " << err.text();
  }
}

}  // namespace
}  // namespace velmor::platform
