#include "agent/apply_preferences.h"

namespace velmor::agent {
namespace {

bool sameProxy(const dial::ProxySettings& a, const dial::ProxySettings& b) {
  // A password that could not be opened is only known by its sealed form, so then the sealed
  // forms decide; otherwise the plain text does, as sealing the same text twice differs.
  const bool compareSealed = a.PasswordError || b.PasswordError;
  return a.BypassLocal == b.BypassLocal && a.Enabled == b.Enabled && a.Type == b.Type &&
         a.Host == b.Host && a.Port == b.Port && a.Username == b.Username &&
         a.Password == b.Password && a.PasswordError == b.PasswordError &&
         (!compareSealed || a.ProtectedPassword == b.ProtectedPassword);
}

}  // namespace

bool sameConnectionSettings(const settings::Preferences& a, const settings::Preferences& b) {
  return a.Address == b.Address && a.Name == b.Name && a.Protocol == b.Protocol &&
         sameProxy(a.Proxy, b.Proxy) && a.Disabled == b.Disabled;
}

core::Error applyConnectionPreferences(
    settings::Preferences& applied, bool running, const std::function<core::Error()>& stop,
    const std::function<core::Error(const settings::Preferences&)>& start,
    const settings::Preferences& next) {
  const bool restart = next.Disabled || !running || !sameConnectionSettings(applied, next);
  if (restart) {
    if (auto err = stop()) return err;
    if (!next.Disabled) {
      if (auto err = start(next)) return err;
    }
  }
  applied = next;
  return {};
}

}  // namespace velmor::agent
