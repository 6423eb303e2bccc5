/*
 * Implements the editing steps the settings command chains in order. StartingValues copies the
 * stored preferences, with an empty protocol becoming "auto". ShownValues normalizes values the
 * dialog would not show, and ApplyChanges overlays only the fields the flags set. CheckSettings
 * validates the result, and ChangeOnly builds an update that writes back only the fields that
 * differ from the starting values.
 */
#include "velmorctl/settings_edit.h"

#include <tuple>

#include "core/utf8.h"
#include "dial/server_address.h"

namespace velmor::velmorctl {

namespace {

// The limit counts bytes of the trimmed name, not characters: 33 two-byte characters make 66 bytes
// and are refused.
constexpr std::size_t kMaxNameBytes = 64;

bool oneOf(std::string_view v, std::initializer_list<std::string_view> choices) {
  for (auto c : choices)
    if (v == c) return true;
  return false;
}

}  // namespace

const core::Error& ErrUnknownProtocol() {
  static const core::Error e = core::Error::New("Неизвестный протокол подключения");
  return e;
}

const core::Error& ErrProxyProtocol() {
  static const core::Error e = core::Error::New("Прокси доступен только в режимах TCP/UDP и TCP");
  return e;
}

const core::Error& ErrAddressOrName() {
  static const core::Error e =
      core::Error::New("Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт.");
  return e;
}

// Equality covers every listed field, including ProtectedPassword and PasswordError, so a change
// to any of them rewrites the whole proxy block.
bool SameProxy(const dial::ProxySettings& a, const dial::ProxySettings& b) {
  auto fields = [](const dial::ProxySettings& p) {
    return std::tie(p.BypassLocal, p.Enabled, p.Type, p.Host, p.Port, p.Username, p.Password,
                    p.ProtectedPassword, p.PasswordError);
  };
  return fields(a) == fields(b);
}

SettingsValues StartingValues(const settings::Preferences& prefs) {
  SettingsValues v;
  v.disabled = prefs.DisableAutoUpdate;
  v.language = prefs.Language;
  v.protocol = prefs.Protocol.empty() ? "auto" : prefs.Protocol;
  v.proxy = prefs.Proxy;
  v.address = prefs.Address;
  v.name = prefs.Name;
  return v;
}

SettingsValues ShownValues(const SettingsValues& start) {
  SettingsValues v = start;
  // An unknown language becomes "" (system) and an unknown protocol becomes "auto". Any proxy type
  // other than "socks5" becomes "http".
  if (!oneOf(v.language, {"", "en", "ru", "hy"})) v.language = "";
  if (!oneOf(v.protocol, {"auto", "tcp", "udp", "gre"})) v.protocol = "auto";
  v.proxy.Type = v.proxy.Type == "socks5" ? "socks5" : "http";
  return v;
}

SettingsValues ApplyChanges(SettingsValues v, const SettingsChanges& c) {
  if (c.name) v.name = *c.name;
  if (c.address) v.address = *c.address;
  if (c.protocol) v.protocol = *c.protocol;
  if (c.language) v.language = *c.language;
  if (c.disabled) v.disabled = *c.disabled;
  if (c.proxyEnabled) v.proxy.Enabled = *c.proxyEnabled;
  if (c.proxyType) v.proxy.Type = *c.proxyType;
  if (c.proxyHost) v.proxy.Host = *c.proxyHost;
  if (c.proxyPort) v.proxy.Port = *c.proxyPort;
  if (c.proxyUsername) v.proxy.Username = *c.proxyUsername;
  if (c.proxyPassword) v.proxy.Password = *c.proxyPassword;
  if (c.proxyBypassLocal) v.proxy.BypassLocal = *c.proxyBypassLocal;
  return v;
}

core::Error CheckSettings(const SettingsValues& edited) {
  // Checks run in order: protocol, then proxy against protocol, then the proxy's own validation,
  // then address and name. The first failure is returned. An empty protocol passes.
  if (!oneOf(edited.protocol, {"", "auto", "tcp", "udp", "gre"})) return ErrUnknownProtocol();
  if (edited.proxy.Enabled && oneOf(edited.protocol, {"udp", "gre"})) return ErrProxyProtocol();
  if (auto err = edited.proxy.Validate()) return err;
  std::string_view name = core::TrimSpace(edited.name);
  // The name is checked after trimming spaces. The address goes to ValidateServerAddress as
  // entered.
  if (dial::ValidateServerAddress(edited.address) || name.empty() || name.size() > kMaxNameBytes)
    return ErrAddressOrName();
  return {};
}

std::function<core::Error(settings::Preferences&)> ChangeOnly(const SettingsValues& start,
                                                             const SettingsValues& edited) {
  // The lambda captures copies of start and edited, so it stays usable after the caller's values
  // are gone.
  return [start, edited](settings::Preferences& p) -> core::Error {
    if (edited.disabled != start.disabled) p.DisableAutoUpdate = edited.disabled;
    if (edited.language != start.language) p.Language = edited.language;
    if (edited.protocol != start.protocol) p.Protocol = edited.protocol;
    if (!SameProxy(edited.proxy, start.proxy)) p.Proxy = edited.proxy;
    // The address and name are trimmed before comparing and storing. A stored " host:1 " edited to
    // "host:1" differs from start and is written trimmed.
    std::string address(core::TrimSpace(edited.address));
    if (address != start.address) p.Address = address;
    std::string name(core::TrimSpace(edited.name));
    if (name != start.name) p.Name = name;
    return {};
  };
}

}  // namespace velmor::velmorctl
