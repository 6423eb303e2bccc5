// One older generation of a log file: when the file has grown past its limit it becomes
// "<name>.old", replacing the previous older generation.
#pragma once

#include <cstdint>
#include <string>

namespace velmor::uilog {

// Renames path to path + ".old" when it is larger than limitBytes. Errors of both steps are
// ignored: a log that cannot rotate is appended to as it is.
void rotateLarger(const std::string& path, std::uintmax_t limitBytes);

}  // namespace velmor::uilog
