// Keeping the engine in line with the preferences: which changes need a restart, and the
// restart itself.
#pragma once

#include <functional>

#include "core/error.h"
#include "settings/preferences.h"

namespace velmor::agent {

// Equal in everything that matters to the connection: Address, Name, Protocol, the whole Proxy
// record and Disabled. A re-sealed proxy password with the same plain text counts as equal,
// unless either side could not open its stored password; Language, DisableAutoUpdate and LastIP
// never count.
bool sameConnectionSettings(const settings::Preferences& a, const settings::Preferences& b);

// Restarts the engine when next differs from applied in the connection settings, next turns the
// VPN off, or the engine is not running from a successful apply: stop, then start with next
// unless it is disabled. Either failure is returned with applied unchanged; otherwise applied
// becomes next.
core::Error applyConnectionPreferences(
    settings::Preferences& applied, bool running, const std::function<core::Error()>& stop,
    const std::function<core::Error(const settings::Preferences&)>& start,
    const settings::Preferences& next);

}  // namespace velmor::agent
