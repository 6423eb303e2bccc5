#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/system.h"
#include "platform/trusted_path.h"
#include "updater/start_installer.h"

extern char** environ;

namespace velmor::updater {
namespace {

// Owns the spawn attributes of one start: a new session, no blocked or ignored signals
// inherited from the service, every standard stream on /dev/null.
class spawnSetup {
 public:
  spawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~spawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  int prepare() {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int rc = ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

constexpr auto kExitPoll = std::chrono::milliseconds(100);

core::Error waitExit(const core::Context& ctx, pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) return core::Error::System("wait for the installer", errno);
    if (done == pid) break;
    if (!ctx.SleepFor(kExitPoll)) return ctx.Err();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return core::Error::New("installer: exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status))
    return core::Error::New(std::string("installer: signal: ") + strsignal(WTERMSIG(status)));
  return core::Error::New("installer: exit status unknown");
}

}  // namespace

std::vector<std::string> installerCommand(const std::string& path,
                                          const std::vector<std::string>& args, bool systemd,
                                          const std::string& programData) {
  std::vector<std::string> command;
  if (systemd) {
    command = {platform::System("systemd-run"),
               "--quiet",
               "--collect",
               "--wait",
               "--service-type=exec",
               "--unit=" + std::string(kInstallerUnit)};
    if (!programData.empty()) command.push_back("--setenv=ProgramData=" + programData);
    command.push_back("--");
  }
  // The installer is a shell script with its payload behind it; the shell needs no execute
  // permission on the file, which the download directory's access rule may take away.
  command.push_back(platform::System("sh"));
  command.push_back(path);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

bool systemdRuns() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

core::Error runInstaller(const core::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args) {
  // The shell reads the installer by its path after this check: only a file that no other user
  // can change or swap until then is started with the administrators' rights. A refusal is a
  // failure to start it.
  if (auto err = platform::CheckTrustedPath(path))
    return core::Error::System("start the installer: " + err.text(), EPERM);
  const char* programData = std::getenv("ProgramData");
  return runDetached(ctx,
                     installerCommand(path, args, systemdRuns(), programData ? programData : ""));
}

core::Error runDetached(const core::Context& ctx, std::vector<std::string> command) {
  if (command.empty()) return core::Error::New("start the installer: no command");
  std::vector<char*> argv;
  for (auto& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);

  spawnSetup setup;
  if (int rc = setup.prepare()) return core::Error::System("start the installer", rc);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ))
    return core::Error::System("start " + command.front(), rc);
  return waitExit(ctx, pid);
}

}  // namespace velmor::updater
