// The preferences lock between processes on Windows: a writer gives up with "settings are busy"
// while another process holds the lock, and waits for it when it is let go in time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/win32.h"
#include "platform/command_line_windows.h"
#include "preferences_fixture.h"
#include "settings/preferences.h"

namespace velmor::settings {
namespace {

using PreferencesProcessTest = PreferencesFixture;

// Polls every 10 ms for up to 1000 rounds, about ten seconds; the final exists check gives the
// answer even when the loop ran out.
bool waitFor(const std::string& path) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(path);
}

// preferences_lock_holder.exe, built beside this suite, holding the lock file at path.
class Holder {
 public:
  // The helper is found beside this test's own executable, not in the working directory; if
  // CreateProcessW fails, process_ stays null, so holding() is false and Release() returns 255
  // without waiting.
  explicit Holder(const std::string& lock) : lock_(lock) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program =
        (std::filesystem::path(self).parent_path() / "preferences_lock_holder.exe").wstring();
    std::wstring line = platform::commandLine({core::Narrow(program), lock});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &started))
      return;
    ::CloseHandle(started.hThread);
    // Only the process handle is kept, for waiting and the exit code; the thread handle is closed
    // at once.
    process_ = started.hProcess;
  }
  // Release runs first, so a test that stops early still signals the helper and waits for it to
  // end before the handle is closed.
  ~Holder() {
    Release();
    if (process_ != nullptr) ::CloseHandle(process_);
  }
  // The test takes the ".held" file beside the lock as the helper's sign that the lock is taken,
  // so a started process alone is not enough.
  bool holding() const { return process_ != nullptr && waitFor(lock_ + ".held"); }
  // Lets the holder go and returns its exit status.
  DWORD Release() {
    if (process_ == nullptr) return 255;
    // Creating the ".release" file is the only signal sent to the helper; the wait that follows
    // has no timeout. A second call, as the destructor makes after a test's own call, finds the
    // process ended and returns at once.
    std::ofstream(lock_ + ".release") << "";
    ::WaitForSingleObject(process_, INFINITE);
    // Stays 255 if GetExitCodeProcess fails.
    DWORD status = 255;
    ::GetExitCodeProcess(process_, &status);
    return status;
  }

 private:
  std::string lock_;
  HANDLE process_ = nullptr;
};

TEST_F(PreferencesProcessTest, WriterGivesUpWhenAnotherProcessHoldsTheLock) {
  WritePrefs(R"({"Name":"before"})");
  Holder holder(prefPath() + ".lock");
  ASSERT_TRUE(holder.holding());
  auto [prefs, err] = UpdatePreferences([](Preferences& p) {
    p.Name = "after";
    return core::Error();
  });
  const std::string want = "settings are busy: lock " + prefPath() + ".lock: ";
  // rfind(want, 0) == 0 is a starts-with test; the system's text after the last colon is left
  // open.
  EXPECT_EQ(err.text().rfind(want, 0), 0u) << err.text();
  // The unchanged file shows that the refused writer wrote nothing.
  EXPECT_EQ(ReadPrefsText(), R"({"Name":"before"})");
  EXPECT_EQ(holder.Release(), 0u);
}

TEST_F(PreferencesProcessTest, WriterWaitsForAnotherProcess) {
  WritePrefs(R"({"Name":"before"})");
  Holder holder(prefPath() + ".lock");
  ASSERT_TRUE(holder.holding());
  // Frees the lock after 300 ms while UpdatePreferences is blocked, so the test passes only if the
  // writer waits longer than that.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.Release();
  });
  auto [prefs, err] = UpdatePreferences([](Preferences& p) {
    p.Name = "after";
    return core::Error();
  });
  // Joined before the checks; a std::thread still joinable when destroyed at scope end would call
  // std::terminate.
  release.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ReadPreferences().preferences.Name, "after");
}

}  // namespace
}  // namespace velmor::settings
