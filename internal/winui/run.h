// The window process's main window, from start to end.
#pragma once

#include <functional>

#include "core/error.h"

namespace velmor::winui {

// Runs the main window until its event loop ends: no error when it closed as an expected exit
// (onExpectedExit has then run), otherwise "create window failed" (no display to show it on) or
// "unexpected WM_QUIT while management should remain running". Once per process.
core::Error runOptions(bool inTray, std::function<void()> onExpectedExit);

}  // namespace velmor::winui
