/*
 * Launches a program as a child process and collects its exit status and output. RunProgram spawns
 * it in a new session with standard input, output and error tied to files in scratch, waits for
 * it, then reads the output files back. RunOnTerminal forks it onto a fresh pseudo-terminal,
 * feeding replies as prompts appear and reading until the terminal closes or a 30-second limit
 * passes. Both give the child the test's environment minus locale variables, with the overrides
 * taking the place of same-named entries.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmor::velmorctl::testing {

namespace {

// Matches LANG and LANGUAGE exactly by name, and every variable starting with LC_, such as LC_ALL.
bool isLocaleVariable(std::string_view entry) {
  for (std::string_view name : {"LANG=", "LANGUAGE=", "LC_"})
    if (entry.starts_with(name)) return true;
  return false;
}

std::vector<std::string> environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (isLocaleVariable(entry)) continue;
    bool overridden = false;
    for (const auto& o : overrides)
      if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1)) overridden = true;
    if (!overridden) env.emplace_back(entry);
  }
  // Appended after the filtering, so an override may still set a locale variable.
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  // The pointers refer into words, which must outlive the result and stay unchanged; the trailing
  // null ends the argv or envp array.
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string VelmorctlPath() { return std::string(VELMOR_BINARY_DIR) + "/cmd/velmorctl/velmorctl"; }

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& input,
                      const std::string& scratch) {
  const std::string in = scratch + "/stdin", out = scratch + "/stdout", err = scratch + "/stderr";
  // The input goes through a file so the child reads it up to a real end of file.
  std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no controlling terminal to ask on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv = environment(env);
  auto argp = pointers(argv), envp = pointers(envv);
  ProgramRun run;
  pid_t pid = -1;
  // If the spawn fails, status stays -1.
  if (::posix_spawn(&pid, program.c_str(), &fa, &attr, argp.data(), envp.data()) == 0)
    run.status = waitExit(pid);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

ProgramRun RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         const std::vector<std::pair<std::string, std::string>>& promptReplies) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv = environment(env);
  auto argp = pointers(argv), envp = pointers(envv);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // Runs in the child; 127 reports an exec that failed.
  if (pid == 0) {
    ::execve(program.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  ProgramRun run;
  if (pid < 0) return run;
  std::size_t next = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Each reply is sent at most once, in order: with {"Password: ", "x\n"}, "x\n" goes out once
    // the output ends with "Password: ", and next moves to 1.
    if (next < promptReplies.size() && run.out.ends_with(promptReplies[next].first)) {
      const std::string& reply = promptReplies[next++].second;
      (void)!::write(master, reply.data(), reply.size());
    }
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);  // a hang guard, never a timing check
      break;
    }
    // The 100 ms timeout lets the deadline be checked even when the program is silent.
    if (::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  run.status = waitExit(pid);
  return run;
}

}  // namespace velmor::velmorctl::testing
