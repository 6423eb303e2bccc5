// Release versions: three dot-separated decimal numbers, compared number by number.
#pragma once

#include <string_view>

namespace velmor::updater {

// This build's own version ("major.minor.patch", the project's version).
std::string_view ownVersion();

// True when a is strictly newer than b. A text that is not three decimal numbers, or holds a
// negative one, is never newer and nothing is newer than it.
bool newer(std::string_view a, std::string_view b);

}  // namespace velmor::updater
