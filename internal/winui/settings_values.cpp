/*
 * Converts between the stored preferences and the dialog's values, validates edited values, and
 * writes back only what differs from the start.
 */
#include "winui/settings_values.h"

#include "core/utf8.h"
#include "desktop/connect_transport.h"
#include "dial/server_address.h"

namespace velmor::winui {
namespace {

bool sameProxy(const dial::ProxySettings& a, const dial::ProxySettings& b) {
  // Every field counts, including ProtectedPassword and PasswordError, so a change to either marks
  // the proxy as edited.
  return a.BypassLocal == b.BypassLocal && a.Enabled == b.Enabled && a.Type == b.Type &&
         a.Host == b.Host && a.Port == b.Port && a.Username == b.Username &&
         a.Password == b.Password && a.ProtectedPassword == b.ProtectedPassword &&
         a.PasswordError == b.PasswordError;
}

std::string trimmed(const std::string& text) { return std::string(core::TrimSpace(text)); }

}  // namespace

SettingsValues settingsFrom(const settings::Preferences& profile) {
  SettingsValues v;
  v.disabled = profile.DisableAutoUpdate;
  v.language = profile.Language;
  v.protocol = profile.Protocol.empty() ? "auto" : profile.Protocol;
  v.proxy = profile.Proxy;
  v.address = profile.Address;
  v.name = profile.Name;
  return v;
}

core::Error checkConnection(const SettingsValues& edited) {
  const std::string& p = edited.protocol;
  // An empty protocol passes as automatic.
  if (!(p.empty() || p == "auto" || p == "tcp" || p == "udp" || p == "gre"))
    return desktop::ErrUnknownProtocol();
  // This rule is checked before the proxy's own validation, so UDP or GRE with the proxy on
  // reports this error first.
  if (edited.proxy.Enabled && (p == "udp" || p == "gre")) return desktop::ErrProxyNeedsTcp();
  return edited.proxy.Validate();
}

bool validAddressAndName(const SettingsValues& edited) {
  const std::string name = trimmed(edited.name);
  // An address passes when ValidateServerAddress reports no error.
  return !dial::ValidateServerAddress(edited.address) && !name.empty() &&
         name.size() <= kMaxNameBytes;
}

void applyChanged(const SettingsValues& start, const SettingsValues& edited,
                  settings::Preferences& stored) {
  if (edited.disabled != start.disabled) stored.DisableAutoUpdate = edited.disabled;
  if (edited.language != start.language) stored.Language = edited.language;
  if (edited.protocol != start.protocol) stored.Protocol = edited.protocol;
  if (!sameProxy(edited.proxy, start.proxy)) stored.Proxy = edited.proxy;
  // Address and name are trimmed before comparing and storing: an edited name "  pc " against a
  // start of "pc" writes nothing.
  if (trimmed(edited.address) != start.address) stored.Address = trimmed(edited.address);
  if (trimmed(edited.name) != start.name) stored.Name = trimmed(edited.name);
}

}  // namespace velmor::winui
