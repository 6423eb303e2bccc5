// The error of a failed Run, the same on every platform.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::platform {

// "<path>: <cause>: <output without leading and trailing white space>", keeping cause.
core::Error runFailure(const std::string& path, const core::Error& cause, std::string_view output);

}  // namespace velmor::platform
