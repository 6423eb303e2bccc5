// The values the settings dialog edits, apart from any toolkit: taken from the preferences,
// checked as the dialog's Save checks them, and stored so that only what the user changed is
// written over the freshly read file.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/preferences.h"

namespace velmor::winui {

inline constexpr std::string_view kSettingsInvalidText =
    "Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт.";
inline constexpr std::size_t kMaxNameBytes = 64;

struct SettingsValues {
  bool disabled = false;  // automatic updates off
  std::string language;   // "", "en", "ru", "hy"
  std::string protocol;   // "auto", "tcp", "udp", "gre"
  dial::ProxySettings proxy;
  std::string address;
  std::string name;
};

// The starting values: an empty protocol starts as "auto".
SettingsValues settingsFrom(const settings::Preferences& profile);

// The checks of the connection page before the dialog closes: the protocol, then the proxy.
core::Error checkConnection(const SettingsValues& edited);

// The address must be valid and the trimmed name 1 to 64 bytes.
bool validAddressAndName(const SettingsValues& edited);

// Sets in stored only the values that differ between start and edited.
void applyChanged(const SettingsValues& start, const SettingsValues& edited,
                  settings::Preferences& stored);

}  // namespace velmor::winui
