/*
 * Reads and writes the user's preferences file over a base of DefaultPreferences. ReadPreferences
 * reads without a lock through read_from and parsePreferences. UpdatePreferences makes the
 * directory, takes PreferencesLock, reads, applies the caller's change, and then saves through
 * save_preferences. That save seals the proxy password on a copy before an atomic write. Every
 * result carries a usable record alongside any error.
 */
#include "settings/preferences.h"

#include <cerrno>

#include "core/file.h"
#include "platform/environment.h"
#include "settings/deployment.h"
#include "settings/preferences_lock.h"

namespace velmor::settings {

namespace {

using core::Error;

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kPreferencesFileMode = 0600;
constexpr const char* kPreferencesFileName = "preferences.json";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kTempPrefix = "preferences-";

// True for data that is empty, all white space, or null with white space around it. For "
// null\n", first is 2 and last is 5, and the slice is "null".
bool only_null(std::string_view data) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = data.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return true;
  auto last = data.find_last_not_of(kSpace);
  return data.substr(first, last - first + 1) == "null";
}

PreferencesResult read_from(const std::string& path) {
  Preferences defaults = DefaultPreferences();
  auto data = core::ReadFile(path, core::json::kDefaultLimit);
  if (!data) {
    // Only a missing file counts as no file; any other read error still returns the defaults,
    // together with that error.
    if (!data.error().has_code(ENOENT)) return {std::move(defaults), data.error()};
    unlockPassword(defaults.Proxy);
    return {std::move(defaults), {}};
  }
  return parsePreferences(core::as_text(*data), defaults);
}

// Used only by UpdatePreferences, under the lock. The password is sealed on a copy, so the
// caller's record keeps its plain password.
Error save_preferences(const std::string& path, const Preferences& prefs) {
  if (auto err = core::MakeDirectories(core::DirName(path), kDirectoryMode)) return err;
  Preferences copy = prefs;
  if (auto err = lockPassword(copy.Proxy)) return err;
  std::string text = core::json::EncodeIndented(copy);
  return core::WriteFileAtomic(path, core::as_bytes(text), kPreferencesFileMode, kTempPrefix);
}

}  // namespace

const Error& ErrInvalidPreferencesFile() {
  static const Error e = Error::New("invalid preferences file");
  return e;
}

Preferences DefaultPreferences() {
  Preferences p;
  p.Proxy.Type = "http";
  p.Proxy.Port = "8080";
  // The settings file's own trouble is reported where the service starts the engine; the
  // preferences only borrow the address.
  p.Address = Embedded().deployment.Address;
  p.Name = platform::ComputerName();
  return p;
}

std::string prefPath() { return platform::DataDirectory() + "/" + kPreferencesFileName; }

PreferencesResult parsePreferences(std::string_view data, const Preferences& defaults) {
  // An empty or null file is reported as invalid instead of passing as the defaults.
  if (only_null(data)) return {defaults, ErrInvalidPreferencesFile()};
  Preferences prefs = defaults;
  if (auto err = core::json::Decode(data, prefs))
    return {defaults, Error::Wrap("invalid preferences", err)};
  unlockPassword(prefs.Proxy);
  return {std::move(prefs), {}};
}

PreferencesResult ReadPreferences() { return read_from(prefPath()); }

PreferencesResult UpdatePreferences(const std::function<Error(Preferences&)>& change) {
  std::string path = prefPath();
  if (auto err = core::MakeDirectories(core::DirName(path), kDirectoryMode)) return {{}, err};
  // The lock lives until this function returns, so the read, the change and the save all happen
  // under it.
  auto lock = PreferencesLock::Acquire(path + kLockSuffix);
  if (!lock) return {{}, lock.error()};
  PreferencesResult read = read_from(path);
  // A read error returns before change runs, so a file that fails to decode is never overwritten.
  if (read.error) return read;
  if (auto err = change(read.preferences)) return {std::move(read.preferences), err};
  Error saved = save_preferences(path, read.preferences);
  return {std::move(read.preferences), saved};
}

}  // namespace velmor::settings
