// The cross-process lock that serialises every read-change-save of preferences.json: an
// exclusive lock on the first byte of preferences.json.lock, tried every 10 ms for up to 5 s.
// The lock file is created when first needed and never deleted. Locks belong to the open file,
// so two tasks of one process exclude each other as two processes do. On Windows the lock is
// LockFileEx's on byte 0 and belongs to the handle, with the same effect.
#pragma once

#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace velmor::settings {

class PreferencesLock {
 public:
  // Opens or creates the lock file (0600) and takes the byte lock. An open failure is returned
  // as it is; a locking error, or the lock still held elsewhere after 5 s, gives
  // "settings are busy: " followed by the cause.
  static core::Result<PreferencesLock> Acquire(const std::string& lock_path);

  PreferencesLock(PreferencesLock&&) noexcept = default;
  PreferencesLock& operator=(PreferencesLock&&) noexcept = default;
  // Releases the byte lock and closes the file.
  ~PreferencesLock();

 private:
  explicit PreferencesLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

}  // namespace velmor::settings
