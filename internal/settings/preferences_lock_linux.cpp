/*
 * Takes the preferences lock on Linux with an open-file-description write lock on byte 0 of the
 * lock file. The lock is polled without blocking until it is granted or the wait limit passes. The
 * destructor unlocks the same byte.
 */
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "settings/preferences_lock.h"

namespace velmor::settings {

namespace {

using core::Error;

constexpr auto kLockPollInterval = std::chrono::milliseconds(10);
constexpr auto kLockWaitLimit = std::chrono::seconds(5);
constexpr mode_t kLockFileMode = 0600;

struct flock first_byte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  return fl;
}

Error busy(const Error& cause) { return Error::Wrap("settings are busy", cause); }

}  // namespace

// Runs on the caller's task; sleeps between tries and holds no other lock.
core::Result<PreferencesLock> PreferencesLock::Acquire(const std::string& lock_path) {
  core::UniqueFd fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
  if (!fd.valid()) return Error::System("open " + lock_path, errno);
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    struct flock fl = first_byte(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) return PreferencesLock(std::move(fd));
    int code = errno;
    // An interrupted call is retried at once, without sleeping and on the same clock.
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EACCES) return busy(Error::System("lock " + lock_path, code));
    // Checked after each failed try: a try failing at 4.99 s sleeps 10 ms and tries once more
    // before the 5 s limit ends the loop.
    if (std::chrono::steady_clock::now() - started >= kLockWaitLimit)
      return busy(Error::System("lock " + lock_path, code));
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

PreferencesLock::~PreferencesLock() {
  if (!fd_.valid()) return;
  struct flock fl = first_byte(F_UNLCK);
  ::fcntl(fd_.get(), F_OFD_SETLK, &fl);
}

}  // namespace velmor::settings
