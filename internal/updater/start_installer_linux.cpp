#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/spawn.h"
#include "platform/system.h"
#include "platform/trusted_path.h"
#include "updater/start_installer.h"

namespace velmor::updater {
namespace {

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
  // A session of its own and every standard stream on /dev/null: the installer stops the
  // service that started it, and must not go down with it.
  platform::SpawnOptions options;
  options.newSession = true;
  options.discardOutput = true;
  auto pid = platform::Spawn(command, options);
  if (!pid) return pid.error();
  return waitExit(ctx, *pid);
}

}  // namespace velmor::updater
