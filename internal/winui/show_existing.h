// One main window per session: the window listens on a local socket in the session directory,
// and a second start of the program asks it to come to the front instead of opening another.
#pragma once

#include <QLocalServer>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace velmor::winui {

// The socket's name in the session directory.
inline constexpr std::string_view kMainWindowName = "OrvantisMain";

// What a second start sends, and the window's answer.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShownAnswer = "shown\n";

// The socket's path: the session directory and "OrvantisMain".
core::Result<std::string> mainWindowSocket();

// Asks the running main window of this session to restore itself and come to the front; true
// when it answered that it did, false when there is none.
bool ShowExisting();

// The main window's side: answers each request by running show. Only the process that holds the
// window mutex listens, so a socket left by a window that ended is removed first.
class ShowServer {
 public:
  explicit ShowServer(std::function<void()> show);
  core::Error Listen();

 private:
  void answer();

  std::function<void()> show_;
  QLocalServer server_;
};

}  // namespace velmor::winui
