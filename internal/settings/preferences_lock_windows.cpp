#include <chrono>
#include <thread>

#include "core/win32.h"
#include "settings/preferences_lock.h"

namespace velmor::settings {

namespace {

using core::Error;

constexpr auto kLockPollInterval = std::chrono::milliseconds(10);
constexpr auto kLockWaitLimit = std::chrono::seconds(5);

Error busy(const Error& cause) { return Error::Wrap("settings are busy", cause); }

// The first byte, as LockFileEx and UnlockFileEx name a range: its offset in the OVERLAPPED
// record, its length in the arguments.
OVERLAPPED firstByte() {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0;
  return at;
}

// A name planted as a link is opened as the link itself and refused, not followed.
bool isReparsePoint(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return !::GetFileInformationByHandle(h, &info) ||
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

// Runs on the caller's task; sleeps between tries and holds no other lock. The file takes the
// access rule of the data directory it is created in.
core::Result<PreferencesLock> PreferencesLock::Acquire(const std::string& lock_path) {
  HANDLE h =
      ::CreateFileW(core::Widen(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::LastWindowsError("open " + lock_path);
  core::UniqueFd fd(core::FdFromHandle(h));
  if (isReparsePoint(h)) return core::WindowsError("open " + lock_path, ERROR_CANT_ACCESS_FILE);
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    OVERLAPPED at = firstByte();
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return PreferencesLock(std::move(fd));
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION) return busy(core::WindowsError("lock " + lock_path, code));
    if (std::chrono::steady_clock::now() - started >= kLockWaitLimit)
      return busy(core::WindowsError("lock " + lock_path, code));
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

PreferencesLock::~PreferencesLock() {
  if (!fd_.valid()) return;
  OVERLAPPED at = firstByte();
  ::UnlockFileEx(core::HandleFromFd(fd_.get()), 0, 1, 0, &at);
}

}  // namespace velmor::settings
