/*
 * SpawnSetup gathers the signal mask, signal defaults, session flag and file actions for one
 * posix_spawn call, and frees them when Spawn returns. prepare must succeed before the spawn. Its
 * error number, like posix_spawn's own, becomes the "start <program>" error. The child gets the
 * caller's environ, and posix_spawn searches no PATH.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "platform/spawn.h"

extern char** environ;

namespace velmor::platform {
namespace {

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child must not inherit the caller's blocked signals (a service blocks its stop signals
  // to wait for them) nor the ones it ignores.
  int prepare(const SpawnOptions& options) {
    sigset_t none, defaults;
    sigemptyset(&none);
    if (options.defaultEverySignal) {
      sigfillset(&defaults);
    } else {
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGPIPE);
    }
    // Without these flags the empty mask and the default set below would not be applied in the
    // child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    int rc = ::posix_spawnattr_setflags(&attr_, flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    // Descriptor 0 becomes /dev/null in the child, so it never reads the caller's input.
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = prepareOutput(options);
    if (rc == 0 && !options.directory.empty())
      rc = ::posix_spawn_file_actions_addchdir_np(&actions_, options.directory.c_str());
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  int prepareOutput(const SpawnOptions& options) {
    // discardOutput takes precedence over outputFd: descriptor 1 opens /dev/null and 2 becomes a
    // copy of it.
    if (options.discardOutput) {
      int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
      return rc;
    }
    if (options.outputFd < 0) return 0;
    // With outputFd 5 the child's 1 and 2 both become copies of 5; at -1 the caller's own stay.
    int rc = ::posix_spawn_file_actions_adddup2(&actions_, options.outputFd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, options.outputFd, 2);
    return rc;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

core::Result<pid_t> Spawn(const std::vector<std::string>& command, const SpawnOptions& options) {
  if (command.empty()) return core::Error::New("start: no command");
  const std::string& program = command.front();
  SpawnSetup setup;
  if (int rc = setup.prepare(options)) return core::Error::System("start " + program, rc);
  std::vector<char*> argv;
  // posix_spawn takes char* const*, the strings live in command for the whole call, and the list
  // must end with a null pointer.
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc =
          ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
    return core::Error::System("start " + program, rc);
  return pid;
}

}  // namespace velmor::platform
