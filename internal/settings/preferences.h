// Preferences: the user's settings in preferences.json, shared by the service and the desktop
// program. Both write it only through UpdatePreferences, which serialises read-change-save
// across processes with the byte lock of preferences.json.lock; plain reads take no lock,
// because a save replaces the file in one rename and a reader sees the old or the new file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.h"
#include "core/json.h"
#include "dial/proxy_settings.h"

namespace velmor::settings {

struct Preferences {
  std::string Protocol;  // "" or "auto" (try each), "tcp", "udp", "gre"
  dial::ProxySettings Proxy;
  std::string Language;  // "en", "ru", "hy", or "" for the system's language
  bool DisableAutoUpdate = false;
  bool Disabled = false;  // the user turned the VPN off
  std::string Address;    // coordination server, host:port
  std::string Name;       // this computer's name as the other members see it
  std::string LastIP;     // the last virtual address given, for display
};

constexpr auto json_fields(std::type_identity<Preferences>) {
  namespace json = core::json;
  return std::tuple{
      json::field("Protocol", &Preferences::Protocol),
      json::field("Proxy", &Preferences::Proxy),
      json::field("Language", &Preferences::Language),
      json::field("DisableAutoUpdate", &Preferences::DisableAutoUpdate),
      json::field("Disabled", &Preferences::Disabled),
      json::field("Address", &Preferences::Address),
      json::field("Name", &Preferences::Name),
      json::field("LastIP", &Preferences::LastIP),
  };
}

// Preferences together with what went wrong, if anything: reading never fails without also
// giving usable preferences.
struct PreferencesResult {
  Preferences preferences;
  core::Error error;
};

// The defaults: proxy type "http" and port "8080", the deployment's server address, and the
// computer's name (COMPUTERNAME, else the host name); everything else empty.
Preferences DefaultPreferences();

// %ProgramData%/Orvantis/device/preferences.json, read from the environment at each call.
std::string prefPath();

// Reads the file over the defaults and opens the proxy password. No file: the defaults and no
// error. An unreadable, empty or "null" file, or one that does not decode: the defaults (never
// a partly decoded record) and "invalid preferences file" or "invalid preferences: <cause>".
PreferencesResult ReadPreferences();

// Read, change and save under the cross-process lock. A failure to create the directory, open
// the lock file or take the lock returns an all-empty record with the error; a read or change
// error returns what it returned and writes nothing; otherwise the changed record is returned
// with the result of saving it.
PreferencesResult UpdatePreferences(const std::function<core::Error(Preferences&)>& change);

// "invalid preferences file"
const core::Error& ErrInvalidPreferencesFile();

// Steps of reading after the file is in hand, for ReadPreferences and the fuzz target: decodes
// data over the defaults and opens the password.
PreferencesResult parsePreferences(std::string_view data, const Preferences& defaults);

}  // namespace velmor::settings
