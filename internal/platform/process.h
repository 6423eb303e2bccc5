// The desktop program's process helpers: whether it runs with administrator rights, starting
// itself again with them, and starting a program of its own in the user's session that lives on
// without the caller.
// The Windows build, which holds the service and velmorctl but no desktop program yet, has Admin
// and ExecutablePath; the rest exists only in the Linux form.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/process_id.h"

namespace velmor::platform {

// Elevation was refused or dismissed; followed by the code in parentheses.
inline constexpr std::string_view kElevationCancelledFormat =
    "Запуск с правами администратора отменён (%d)";

// Whether the process runs with administrator rights: effective user id 0; on Windows, a token
// in which the Administrators group is in force (elevated, or the local system account).
bool Admin();

// The path of this program's executable.
core::Result<std::string> ExecutablePath();

// A started program and the means to wait for it. Closing it does not end the program.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ProcessId pid, core::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;

  ProcessId pid() const { return pid_; }
  // Waits up to timeout for the program to end: true when it has ended, and then its exit code
  // is known. Interrupted waits are resumed.
  core::Result<bool> Wait(std::chrono::milliseconds timeout);
  // The exit status of a program that exited, 128 + the signal number of one a signal ended.
  int ExitCode() const { return exitCode_; }
  // Forgets the program without waiting for it.
  void Close();

 private:
  ProcessId pid_ = -1;
  core::UniqueFd pidfd_;
  int exitCode_ = 0;
};

struct StartedInterface {
  ChildProcess process;
  // True when the program runs in a session of its own, detached from the caller's terminal and
  // process group; false when that was refused and it was started without.
  bool independent = false;
};

// Starts path with args in a new session, in the executable's directory, with the caller's
// environment, standard input from /dev/null and default signal handling. When the new session
// is refused, starts it once more without one.
core::Result<StartedInterface> StartInterface(const std::string& path,
                                              const std::vector<std::string>& args);

// The environment values an elevated copy keeps, as "NAME=value": the display (DISPLAY,
// XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_SESSION_TYPE) and the language (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG), those that are set and not empty. No value that names the caller's
// files: the copy finds the service's data and its own log in root's places.
std::vector<std::string> elevatedEnvironment();
// elevatedEnvironment with the values that lookup gives (nullptr for an unset one).
std::vector<std::string> keptEnvironment(const std::function<const char*(const char*)>& lookup);

// The command that starts path elevated with args and the given environment assignments
// ("NAME=value"): pkexec running env, which sets them, then the program.
std::vector<std::string> elevationCommand(const std::string& path,
                                          const std::vector<std::string>& assignments,
                                          const std::vector<std::string>& args);

// Runs this program again with administrator rights through the system's elevation prompt and
// the same args, and waits for that copy: its exit status, or "Запуск с правами администратора
// отменён (N)" when the prompt was dismissed or refused (N the prompt's status).
core::Result<int> Elevate(const std::vector<std::string>& args);

// Elevate's start and wait for a command from elevationCommand (the prompt's program first).
core::Result<int> runElevation(std::vector<std::string> command);

}  // namespace velmor::platform
