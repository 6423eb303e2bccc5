// The Linux form of the installer at rest: modes, owners and links of the download directory and
// of the installer, and which installers are started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "installer_fixture.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/errors.h"
#include "updater/installer_file.h"
#include "updater/start_installer.h"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;

// Used as both uid and gid when giving entries away.
constexpr uid_t kNobody = 65534;

// lchown changes the entry itself, so a link would keep its target's owner.
void giveAway(const std::string& path) { EXPECT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0); }

// Each case places the same script somewhere, and runInstaller must either run it, which leaves
// the mark, or refuse it.
struct RunCase {
  const char* name;
  // Places an installer that leaves a mark under root (root's own directory) and returns its path.
  std::function<std::string(const std::string& root, const std::string& script)> place;
  bool runs;
};

// Sets the mode of the immediate parent only. Higher directories keep the mode they were created
// with, and the script itself becomes 0700.
std::string put(const std::string& path, const std::string& script, mode_t dirMode) {
  fs::create_directories(fs::path(path).parent_path());
  ::chmod(fs::path(path).parent_path().c_str(), dirMode);
  std::ofstream(path) << script;
  ::chmod(path.c_str(), 0700);
  return path;
}

// Each case changes one thing about where the installer lies. Only the fully private placement may
// run, and every other placement must be refused before anything is started.
TEST(RunInstaller, OnlyAnInstallerNoOtherUserCanChangeIsStarted) {
  // Changing ownership to another user needs root, and a skip is reported as skipped rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::vector<RunCase> cases = {
      {"in a private directory",
       [](auto root, auto script) { return put(root + "/updates/setup.run", script, 0700); }, true},
      {"in a directory open to every user",
       [](auto root, auto script) { return put(root + "/updates/setup.run", script, 0777); },
       false},
      {"in a directory of another user",
       [](auto root, auto script) {
         // 0755 has no group or other write bits, so this refusal can come only from the
         // directory's owner.
         auto path = put(root + "/updates/setup.run", script, 0755);
         giveAway(root + "/updates");
         return path;
       },
       false},
      {"below a directory of another user",
       [](auto root, auto script) {
         auto path = put(root + "/home/updates/setup.run", script, 0700);
         // The installer and its immediate directory stay private and only a higher directory is
         // given away, so ownership has to be checked on ancestors too.
         giveAway(root + "/home");
         return path;
       },
       false},
      {"a file of another user",
       [](auto root, auto script) {
         auto path = put(root + "/updates/setup.run", script, 0700);
         giveAway(path);
         return path;
       },
       false},
      {"reached through a link",
       [](auto root, auto script) {
         put(root + "/real/setup.run", script, 0700);
         // Everything behind the link belongs to root and is private, so this refusal can come
         // only from passing through the link.
         fs::create_directory_symlink(root + "/real", root + "/updates");
         return root + "/updates/setup.run";
       },
       false},
  };
  for (const auto& c : cases) {
    velmor::testing::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string mark = tmp / "ran";
    // The script's only effect is creating mark, so whether mark exists shows whether the
    // installer ran.
    const std::string path = c.place(tmp.path(), "touch '" + mark + "'\n");
    core::Error err = runInstaller(core::Context(), path, {"--manual-update"});
    if (c.runs) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_TRUE(fs::exists(mark)) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      // A refusal has to come back as an error with a nonzero code, not as a start that then
      // fails.
      EXPECT_NE(err.code(), 0) << c.name << ": a refusal is a failure to start";
      EXPECT_NE(err.text().find("untrusted path"), std::string::npos) << err.text();
      EXPECT_FALSE(fs::exists(mark)) << c.name << ": started";
    }
  }
}

TEST(StoreInstaller, TheDownloadDirectoryIsPrivateAndTheInstallerStarts) {
  velmor::testing::TempDir tmp;
  // Points the data root at tmp for this test only.
  ProgramDataScope data(tmp.path());
  const std::string body = installerBytes();
  auto path = storeInstaller(core::as_bytes(body), manifestOf(body));
  ASSERT_TRUE(path) << path.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(downloadDirectory().c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of them would also fail
  // the check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // runInstaller returns an error that is false on success, so the stored installer must pass its
  // own path checks.
  EXPECT_FALSE(runInstaller(core::Context(), *path, {}));
}

struct PlaceCase {
  const char* name;
  std::function<void(const std::string& root)> plant;
  // What the error text must carry after root: the offending entry's path below root and the
  // reason.
  std::string refusal;  // the untrusted entry under the data root and why
};

TEST(StoreInstaller, NoInstallerIsKeptWhereAnotherUserCouldChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::vector<PlaceCase> cases = {
      {"data root of another user", [](const std::string& root) { giveAway(root); },
       ": owned by user 65534"},
      {"data folder of another user",
       [](const std::string& root) {
         fs::create_directories(root + "/Orvantis/updates");
         giveAway(root + "/Orvantis");
       },
       "/Orvantis: owned by user 65534"},
      {"updates folder of another user",
       [](const std::string& root) {
         fs::create_directories(root + "/Orvantis/updates");
         giveAway(root + "/Orvantis/updates");
       },
       "/Orvantis/updates: owned by user 65534"},
      {"data folder open to every user",
       [](const std::string& root) {
         fs::create_directories(root + "/Orvantis");
         ::chmod((root + "/Orvantis").c_str(), 0777);
       },
       "/Orvantis: writable by other users"},
      {"data folder linked elsewhere",
       [](const std::string& root) {
         fs::create_directories(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", root + "/Orvantis");
       },
       "/Orvantis: a symbolic link"},
  };
  for (const auto& c : cases) {
    velmor::testing::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    // A subdirectory is used as root so that giving it away leaves tmp alone.
    const std::string root = tmp / "data";
    fs::create_directories(root);
    c.plant(root);
    // The scope is opened after planting, so each case sets up its tree before storeInstaller
    // looks at it.
    ProgramDataScope data(root);
    const std::string body = installerBytes();
    auto path = storeInstaller(core::as_bytes(body), manifestOf(body));
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().text(), "download directory: untrusted path " + root + c.refusal)
        << c.name;
    std::error_code ec;
    // No regular file may remain anywhere under tmp, so a refused store writes nothing, not even
    // part of an installer. ec keeps the walk from throwing.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path(), ec))
      EXPECT_FALSE(entry.is_regular_file()) << c.name << ": " << entry.path();
  }
}

TEST(VerifyInstallerFile, ALinkToTheInstallerIsNotIt) {
  const std::string body = installerBytes();
  velmor::testing::TempDir tmp;
  const std::string path = tmp / "setup.run";
  writeFile(path + ".real", body);
  fs::create_symlink(path + ".real", path);
  // As with runInstaller's error, a true result here is a refusal: the link is not accepted even
  // though it leads to matching bytes.
  EXPECT_TRUE(verifyInstallerFile(path, manifestOf(body)));
}

}  // namespace
}  // namespace velmor::updater
