// The Linux form of the preferences store: the files' modes, the system's error texts, and a save
// stopped half way by the file size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "preferences_fixture.h"
#include "settings/preferences.h"

namespace velmor::settings {
namespace {

using PreferencesTest = PreferencesFixture;

// Compares the JSON encodings and, in addition, the proxy password and its error.
bool same(const Preferences& a, const Preferences& b) {
  return core::json::Encode(a) == core::json::Encode(b) && a.Proxy.Password == b.Proxy.Password &&
         a.Proxy.PasswordError == b.Proxy.PasswordError;
}

TEST_F(PreferencesTest, SavedFilesAreTheOwnersAlone) {
  auto [prefs, err] = UpdatePreferences([](Preferences& p) {
    p.Name = "private";
    return core::Error();
  });
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(::stat(DeviceDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(prefPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((prefPath() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A directory in the file's place makes the read fail; the result carries that error and the
// default preferences.
TEST_F(PreferencesTest, UnreadableFileGivesDefaultsAndTheReadError) {
  ASSERT_FALSE(core::MakeDirectories(prefPath(), 0700));
  auto [prefs, err] = ReadPreferences();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read " + prefPath() + ": not a regular file");
  EXPECT_TRUE(same(prefs, DefaultPreferences()));
}

// A plain file at the Orvantis path blocks creating the directory. The update then returns an
// empty Preferences record, not the defaults, and the same happens below when the lock path is a
// directory.
TEST_F(PreferencesTest, DirectoryThatCannotBeCreatedGivesEmptyRecord) {
  std::ofstream(machine_ / "Orvantis") << "in the way";
  auto [prefs, err] = UpdatePreferences([](Preferences&) { return core::Error(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + (machine_ / "Orvantis") + ": Not a directory");
  EXPECT_TRUE(same(prefs, Preferences{}));
}

TEST_F(PreferencesTest, LockFileThatCannotBeOpenedGivesEmptyRecord) {
  ASSERT_FALSE(core::MakeDirectories(prefPath() + ".lock", 0700));
  auto [prefs, err] = UpdatePreferences([](Preferences&) { return core::Error(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + prefPath() + ".lock: Is a directory");
  EXPECT_TRUE(same(prefs, Preferences{}));
}

// A save that fails half way (the file size limit stops the write) keeps the previous file and
// leaves no temporary file.
TEST_F(PreferencesTest, FailedSaveKeepsThePreviousFile) {
  WritePrefs(R"({"Name":"kept"})");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that writing past the limit fails with EFBIG instead of ending the
  // process. The limit and the handler are both restored before any assertion can return early.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto [prefs, err] = UpdatePreferences([](Preferences& p) {
    p.Name = "lost";
    return core::Error();
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.has_code(EFBIG)) << err.text();
  // The returned record holds the callback's change even though the save failed.
  EXPECT_EQ(prefs.Name, "lost");
  EXPECT_EQ(ReadPrefsText(), R"({"Name":"kept"})");
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace velmor::settings
