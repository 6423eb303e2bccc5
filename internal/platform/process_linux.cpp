#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/system.h"

namespace velmor::platform {
namespace {

using core::Error;

// pkexec's statuses for a dismissed prompt and a refused authorisation.
constexpr int kPromptDismissed = 126;
constexpr int kNotAuthorized = 127;

// What an elevated copy keeps of the caller's environment: the display to draw on (X11, or
// Wayland, whose socket is named inside the session's runtime directory; the session type picks
// between them) and the language to speak. The runtime directory also keeps the desktop
// processes' named objects local to the user's session; root uses only a subdirectory of its own
// there, refused when it is not a private directory of root's. Nothing that names the caller's
// files crosses: the copy runs as root, and a place the user chose (ProgramData, LOCALAPPDATA,
// XDG_STATE_HOME, HOME) would have root read the service's files from, and write its logs and
// installers into, a folder that user controls. Its data root is the system's and its log folder
// root's own.
constexpr const char* kKeptVariables[] = {"DISPLAY",         "XAUTHORITY",       "WAYLAND_DISPLAY",
                                          "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "LANGUAGE",
                                          "LC_ALL",          "LC_MESSAGES",      "LANG"};

// A program of our own: every signal back to its default, standard output and error the
// caller's.
core::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args,
                          bool newSession, const std::string& directory) {
  std::vector<std::string> command{path};
  command.insert(command.end(), args.begin(), args.end());
  SpawnOptions options;
  options.newSession = newSession;
  options.directory = directory;
  options.defaultEverySignal = true;
  return Spawn(command, options);
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

bool Admin() { return ::geteuid() == 0; }

core::Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::System("executable path", ec.value());
  return path.string();
}

core::Result<bool> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Error::New("wait: no process");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return Error::System("wait for process", errno);
    if (done == pid_) {
      exitCode_ = exitCodeOf(status);
      Close();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The process descriptor becomes readable when the program ends; without one (a kernel
    // that has none) look again every 10 ms.
    if (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        return Error::System("wait for process", errno);
    } else {
      ::usleep(10000);
    }
  }
}

void ChildProcess::Close() {
  pidfd_.reset();
  pid_ = -1;
}

core::Result<StartedInterface> StartInterface(const std::string& path,
                                              const std::vector<std::string>& args) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  bool independent = true;
  auto pid = spawn(path, args, true, directory);
  if (!pid && pid.error().has_code(EPERM)) {
    independent = false;
    pid = spawn(path, args, false, directory);
  }
  if (!pid) return pid.error();
  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  return StartedInterface{ChildProcess(*pid, std::move(pidfd)), independent};
}

std::vector<std::string> keptEnvironment(const std::function<const char*(const char*)>& lookup) {
  std::vector<std::string> out;
  for (const char* name : kKeptVariables) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

std::vector<std::string> elevatedEnvironment() {
  return keptEnvironment([](const char* name) { return std::getenv(name); });
}

std::vector<std::string> elevationCommand(const std::string& path,
                                          const std::vector<std::string>& assignments,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> command{System("pkexec"), System("env")};
  command.insert(command.end(), assignments.begin(), assignments.end());
  command.push_back(path);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

core::Result<int> runElevation(std::vector<std::string> command) {
  if (command.empty()) return Error::New("elevate: no command");
  const std::string tool = command.front();
  command.erase(command.begin());
  auto pid = spawn(tool, command, false, {});
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::System("wait for " + tool, errno);
  }
  const int code = exitCodeOf(status);
  if (code == kPromptDismissed || code == kNotAuthorized) {
    char text[128];
    std::snprintf(text, sizeof text, kElevationCancelledFormat.data(), code);
    return Error::New(text);
  }
  return code;
}

core::Result<int> Elevate(const std::vector<std::string>& args) {
  auto path = ExecutablePath();
  if (!path) return path.error();
  return runElevation(elevationCommand(*path, elevatedEnvironment(), args));
}

}  // namespace velmor::platform
