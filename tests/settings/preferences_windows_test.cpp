// The Windows form of the preferences store: the byte-range lock held through another handle,
// and the system's refusals of paths in the way.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/win32.h"
#include "preferences_fixture.h"
#include "settings/preferences.h"
#include "settings/preferences_lock.h"

namespace velmor::settings {
namespace {

using PreferencesTest = PreferencesFixture;

bool same(const Preferences& a, const Preferences& b) {
  return core::json::Encode(a) == core::json::Encode(b) && a.Proxy.Password == b.Proxy.Password &&
         a.Proxy.PasswordError == b.Proxy.PasswordError;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The first byte of the lock file locked through a handle of its own, as another process (or
// an older build) would hold it.
class ForeignHolder {
 public:
  // OPEN_ALWAYS creates the lock file if needed, and the share flags let the code under test open
  // it too, so only the byte-range lock stands in its way; LOCKFILE_FAIL_IMMEDIATELY keeps the
  // constructor from blocking.
  explicit ForeignHolder(const std::string& path) {
    h_ = ::CreateFileW(core::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at{};
    locked_ = h_ != INVALID_HANDLE_VALUE &&
              ::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  }
  ~ForeignHolder() { Release(); }
  bool locked() const { return locked_; }
  void Release() {
    if (h_ == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(h_);  // closing the handle ends its locks
    h_ = INVALID_HANDLE_VALUE;
    locked_ = false;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
};

// Acquire fails with a "settings are busy" text carrying EBUSY as its code; UpdatePreferences
// passes that text on without running the callback and returns an empty Preferences{}, not the
// defaults a read failure gives.
TEST_F(PreferencesTest, LockHeldThroughAnotherHandleIsBusyAfterWaiting) {
  ASSERT_FALSE(core::MakeDirectories(DeviceDir(), 0700));
  WritePrefs(R"({"Name":"before"})");
  ForeignHolder holder(prefPath() + ".lock");
  ASSERT_TRUE(holder.locked());

  auto lock = PreferencesLock::Acquire(prefPath() + ".lock");
  ASSERT_FALSE(lock);
  const std::string want = "settings are busy: lock " + prefPath() + ".lock: ";
  EXPECT_TRUE(startsWith(lock.error().text(), want)) << lock.error().text();
  EXPECT_GT(lock.error().text().size(), want.size()) << "the system's lock-violation text";
  EXPECT_TRUE(lock.error().has_code(EBUSY)) << lock.error().code();

  bool called = false;
  auto [prefs, err] = UpdatePreferences([&](Preferences&) {
    called = true;
    return core::Error();
  });
  EXPECT_TRUE(startsWith(err.text(), want)) << err.text();
  EXPECT_FALSE(called);
  EXPECT_TRUE(same(prefs, Preferences{}));
  EXPECT_EQ(ReadPrefsText(), R"({"Name":"before"})");

  // Closing the foreign handle frees the byte, so the next update succeeds.
  holder.Release();
  auto [after, free_err] = UpdatePreferences([](Preferences& p) {
    p.Name = "after";
    return core::Error();
  });
  EXPECT_FALSE(free_err) << free_err.text();
  EXPECT_EQ(ReadPreferences().preferences.Name, "after");
}

// The lock taken inside the block is released when first is destroyed, so a separate handle can
// then lock the same byte.
TEST_F(PreferencesTest, ReleasedLockIsFreeForTheNextHandle) {
  ASSERT_FALSE(core::MakeDirectories(DeviceDir(), 0700));
  {
    auto first = PreferencesLock::Acquire(prefPath() + ".lock");
    ASSERT_TRUE(first) << first.error().text();
  }
  ForeignHolder next(prefPath() + ".lock");
  EXPECT_TRUE(next.locked());
}

TEST_F(PreferencesTest, UnreadableFileGivesDefaultsAndTheReadError) {
  // A directory where the preferences file should be makes the read fail; the result is the
  // defaults with an error starting "read <path>: ".
  ASSERT_FALSE(core::MakeDirectories(prefPath(), 0700));
  auto [prefs, err] = ReadPreferences();
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "read " + prefPath() + ": ")) << err.text();
  EXPECT_TRUE(same(prefs, DefaultPreferences()));
}

// A plain file in place of the Orvantis directory stops directory creation; the error names that
// path and the record is empty.
TEST_F(PreferencesTest, DirectoryThatCannotBeCreatedGivesEmptyRecord) {
  std::ofstream(machine_ / "Orvantis") << "in the way";
  auto [prefs, err] = UpdatePreferences([](Preferences&) { return core::Error(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "mkdir " + (machine_ / "Orvantis"))) << err.text();
  EXPECT_TRUE(same(prefs, Preferences{}));
}

TEST_F(PreferencesTest, LockFileThatCannotBeOpenedGivesEmptyRecord) {
  // A directory at the lock path makes the lock file impossible to open.
  ASSERT_FALSE(core::MakeDirectories(prefPath() + ".lock", 0700));
  auto [prefs, err] = UpdatePreferences([](Preferences&) { return core::Error(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "open " + prefPath() + ".lock: ")) << err.text();
  EXPECT_TRUE(same(prefs, Preferences{}));
}

}  // namespace
}  // namespace velmor::settings
