// The desktop program's three roles in one executable: the launcher (a plain start), the
// supervisor ("--supervise") and the window process ("--ui=<event>").
#pragma once

#include <string>
#include <vector>

namespace velmor::client {

// The program's exit status for its arguments (without the program name).
int clientMain(const std::vector<std::string>& args);

// The window process: the main window, once per session, telling the supervisor through its
// exit event when the end was expected.
int runInterface(const std::string& eventName, bool tray);

}  // namespace velmor::client
