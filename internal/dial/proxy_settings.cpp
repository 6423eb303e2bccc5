/*
 * Checks proxy settings before a proxied connection. Validate lets a disabled proxy pass, runs the
 * field checks in valid_proxy, and then reports an unreadable stored password only when no new
 * password was typed. The two error objects are function-local statics, built once and shared by
 * reference.
 */
#include "dial/proxy_settings.h"

#include "core/utf8.h"
#include "dial/server_address.h"

namespace velmor::dial {

namespace {

// The SOCKS5 username/password message carries each length in one byte, so each credential is
// limited to 255 bytes.
constexpr std::size_t kMaxCredentialBytes = 255;

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool valid_proxy(const ProxySettings& p) {
  if (!parsePort(p.Port)) return false;
  if (core::TrimSpace(p.Host).empty() || has_any(p.Host, "/\\\r\n\t ")) return false;
  if (p.Type != "http" && p.Type != "socks5") return false;
  if (p.Username.size() > kMaxCredentialBytes || p.Password.size() > kMaxCredentialBytes)
    return false;
  return !has_any(p.Username, "\r\n:");
}

}  // namespace

const core::Error& ErrInvalidProxy() {
  static const core::Error e = core::Error::New("Некорректные параметры прокси");
  return e;
}

const core::Error& ErrProxyPassword() {
  static const core::Error e = core::Error::New("Не удалось расшифровать пароль прокси");
  return e;
}

core::Error ProxySettings::Validate() const {
  if (!Enabled) return {};
  if (!valid_proxy(*this)) return ErrInvalidProxy();
  if (PasswordError && Password.empty()) return ErrProxyPassword();
  return {};
}

}  // namespace velmor::dial
