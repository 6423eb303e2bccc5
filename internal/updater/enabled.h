// Whether the user lets the service install updates by itself.
#pragma once

namespace velmor::updater {

// Reads preferences.json directly and takes only DisableAutoUpdate: no file means enabled; a
// file that cannot be read or decoded (an empty one included) means disabled.
bool enabled();

}  // namespace velmor::updater
