// ProxySettings: the proxy for the server connection, part of the persisted preferences. The
// password lives in memory only; at rest it is kept sealed for this machine.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "core/error.h"
#include "core/json.h"

namespace velmor::dial {

struct ProxySettings {
  bool BypassLocal = false;  // keep direct UDP paths to peers on the local networks
  bool Enabled = false;
  std::string Type;  // "http" (HTTP CONNECT) or "socks5"
  std::string Host;
  std::string Port;               // decimal text
  std::string Username;           // empty: no authentication
  std::string Password;           // the plain password; never stored
  std::string ProtectedPassword;  // base64 of the sealed password; stored under the key Password
  bool PasswordError = false;     // a stored password failed to decode or to open; never stored

  // Checks an enabled proxy before every proxied connection and in the settings dialog:
  // ErrInvalidProxy() for a bad port, host, type, user name or password length, then
  // ErrProxyPassword() when the stored password could not be opened and no new one was typed.
  // A disabled proxy always passes.
  core::Error Validate() const;
};

constexpr auto json_fields(std::type_identity<ProxySettings>) {
  namespace json = core::json;
  return std::tuple{
      json::field("BypassLocal", &ProxySettings::BypassLocal),
      json::field("Enabled", &ProxySettings::Enabled),
      json::field("Type", &ProxySettings::Type),
      json::field("Host", &ProxySettings::Host),
      json::field("Port", &ProxySettings::Port),
      json::field("Username", &ProxySettings::Username),
      json::field("Password", &ProxySettings::ProtectedPassword, json::kOmitEmpty),
  };
}

// "Некорректные параметры прокси"
const core::Error& ErrInvalidProxy();
// "Не удалось расшифровать пароль прокси"
const core::Error& ErrProxyPassword();

// Before saving: seals Password into ProtectedPassword (cleared when Password is empty). A
// password that failed to open earlier stays stored unchanged until a new one is typed.
core::Error lockPassword(ProxySettings& proxy);
// After reading: opens ProtectedPassword into Password, or sets PasswordError.
void unlockPassword(ProxySettings& proxy);

}  // namespace velmor::dial
