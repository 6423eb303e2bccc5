// Changing the settings as the desktop settings dialog does: start from the stored values as the
// dialog would show them, apply the person's edits, check them with the dialog's checks, and
// store only what differs from the start, so that values another writer stored meanwhile and the
// person left alone are kept.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "settings/preferences.h"

namespace velmor::velmorctl {

// The values the dialog edits.
struct SettingsValues {
  bool disabled = false;  // DisableAutoUpdate
  std::string language;   // "", "en", "ru" or "hy"
  std::string protocol;   // "auto", "tcp", "udp" or "gre"
  dial::ProxySettings proxy;
  std::string address;
  std::string name;
};

// What "settings set" names; anything unset stays as shown.
struct SettingsChanges {
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> protocol;
  std::optional<std::string> language;
  std::optional<bool> disabled;
  std::optional<bool> proxyEnabled;
  std::optional<std::string> proxyType;
  std::optional<std::string> proxyHost;
  std::optional<std::string> proxyPort;
  std::optional<std::string> proxyUsername;
  std::optional<std::string> proxyPassword;
  std::optional<bool> proxyBypassLocal;
};

// The starting values of the stored preferences (an empty protocol starts as "auto").
SettingsValues StartingValues(const settings::Preferences& prefs);

// What the dialog's controls hold for the starting values: a language or protocol the lists do
// not offer shows as their first entry, a proxy type other than "socks5" as "http".
SettingsValues ShownValues(const SettingsValues& start);

SettingsValues ApplyChanges(SettingsValues shown, const SettingsChanges& changes);

// The dialog's checks, in its order: the protocol ("Неизвестный протокол подключения", or
// "Прокси доступен только в режимах TCP/UDP и TCP" for a proxy with UDP or GRE), the proxy's own
// check, then the server address and the trimmed name (1 to 64 bytes) together ("Укажите
// корректный адрес сервера и порт; имя — от 1 до 64 байт.").
core::Error CheckSettings(const SettingsValues& edited);

// The change for UpdatePreferences: sets on the freshly read record only the values in which
// edited differs from start (the whole proxy record when any of its fields differs; the trimmed
// address and name).
std::function<core::Error(settings::Preferences&)> ChangeOnly(const SettingsValues& start,
                                                             const SettingsValues& edited);

bool SameProxy(const dial::ProxySettings& a, const dial::ProxySettings& b);

// The texts of the checks.
const core::Error& ErrUnknownProtocol();
const core::Error& ErrProxyProtocol();
const core::Error& ErrAddressOrName();

}  // namespace velmor::velmorctl
