/*
 * Runs a program to its end on Linux and collects what it writes into a pipe. A nonzero exit or a
 * signal becomes an error that carries that output.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "platform/run_failure.h"
#include "platform/spawn.h"
#include "platform/system.h"

namespace velmor::platform {

namespace {

using core::Error;

// Reads until every writer has closed the pipe.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; any other read error also ends the read, returning what was gathered
    // so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::System("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return Error::New("exit status unknown");
}

}  // namespace

Error Run(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return runFailure(path, Error::System("pipe", errno), "");
  core::UniqueFd read_end(fds[0]);
  core::UniqueFd write_end(fds[1]);

  std::vector<std::string> command{path};
  command.insert(command.end(), args.begin(), args.end());
  SpawnOptions options;
  options.outputFd = write_end.get();
  auto pid = Spawn(command, options);
  // The parent's write end is closed at once. While it stays open, the pipe always has a writer
  // and read_all would never see end of file.
  write_end.reset();
  // Only the start failure's code is kept, under the text "start".
  if (!pid) return runFailure(path, Error::System("start", pid.error().code()), "");

  std::string output = read_all(read_end.get());
  if (auto err = wait_exit(*pid)) return runFailure(path, err, output);
  return {};
}

}  // namespace velmor::platform
