/*
 * Starts real programs by fork and execve in two ways: runProgram runs one to its end with its
 * standard streams held in memory files, and Child keeps a long-running one whose output goes to
 * files. Both build ExecArgs before forking and go through becomeChild, which gives the child its
 * own process group and ties its life to the parent's. Waiting polls waitpid with WNOHANG in reap,
 * so a guard can end the wait, and a program still running after it is killed with its whole
 * group. Child records how its process ended through reaped, which running and stop call once it
 * is collected.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmor::integration {

namespace {

// The pause between waitpid polls in reap, so an ended child is noticed at most this late.
constexpr auto kReapPoll = 10ms;

// The "LC_" prefix catches every locale category, e.g. "LC_ALL=C" and "LC_TIME=...".
bool dropped(std::string_view entry) {
  for (std::string_view name : {"LANG=", "LANGUAGE=", "LC_", "ProgramData="})
    if (entry.starts_with(name)) return true;
  return false;
}

// argv and envp as execve wants them, built before fork: the child may not allocate.
struct ExecArgs {
  std::vector<char*> argv, envp;
  explicit ExecArgs(const std::vector<std::string>& args) {
    // The pointers point into args' own strings, so args must outlive this object; execve does not
    // write through them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // childEnvironment is built once and kept, so these pointers stay valid for the whole process.
    for (const auto& e : childEnvironment()) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

// In the forked child, before exec: only async-signal-safe calls. The child gets a process group
// of its own so that a hung run can be killed with whatever it started.
[[noreturn]] void becomeChild(pid_t parent, int in, int out, int err, const ExecArgs& args) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
  // The signal mask and an ignored SIGPIPE would survive execve, so both are reset whatever the
  // test process had set.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // dup2 clears close-on-exec on the copies, so only 0, 1 and 2 survive the exec while the
  // O_CLOEXEC originals close; any failure shows to the parent as exit status 127, like a failed
  // exec.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  ::execve(args.argv[0], args.argv.data(), args.envp.data());
  ::_exit(127);
}

// Any end other than a normal exit, such as death by a signal, gives -1.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Rewinds first because the child's writes share this offset and left it at the end; a read error
// ends the text early.
std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Waits for pid up to guard; false when it is still running.
bool reap(pid_t pid, std::chrono::milliseconds guard, int& status) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // An error other than EINTR, such as ECHILD, counts as ended with status -1, so callers do not
    // wait out the guard on a process they cannot collect.
    if (r < 0 && errno != EINTR) {
      status = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kReapPoll);
  }
}

}  // namespace

// Built from environ on the first call and kept, so later changes to the test's environment never
// reach children.
const std::vector<std::string>& childEnvironment() {
  static const std::vector<std::string> env = [] {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e)
      if (!dropped(*e)) out.emplace_back(*e);
    return out;
  }();
  return env;
}

std::string ProgramResult::describe() const {
  std::string s = "$";
  for (const auto& a : argv) s += " " + a;
  s += hung ? "\n(killed: still running after the guard)"
            : "\n(exit status " + std::to_string(status) + ")";
  if (!out.empty()) s += "\n--- stdout\n" + tail(out);
  if (!err.empty()) s += "\n--- stderr\n" + tail(err);
  return s;
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::seconds guard) {
  ProgramResult r;
  r.argv = argv;
  // Memory files instead of pipes: nothing to drain while waiting, and no deadlock on a chatty
  // program.
  int in = ::memfd_create("stdin", MFD_CLOEXEC);
  int out = ::memfd_create("stdout", MFD_CLOEXEC);
  int err = ::memfd_create("stderr", MFD_CLOEXEC);
  if (in < 0 || out < 0 || err < 0) {
    r.err = std::string("memfd_create: ") + std::strerror(errno);
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
    return r;
  }
  // A failed write is noted in err but the program still runs; its stderr is appended after the
  // note.
  if (!input.empty() && ::write(in, input.data(), input.size()) != ssize_t(input.size()))
    r.err = "could not stage the input";
  ::lseek(in, 0, SEEK_SET);
  ExecArgs args(argv);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) becomeChild(parent, in, out, err, args);
  if (pid > 0) {
    int status = 0;
    // The group is killed first to reach anything the program started, then pid itself in case
    // setpgid had not run yet; the second reap keeps it from staying a zombie.
    if (!reap(pid, guard, status)) {
      r.hung = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid, 10s, status);
    }
    r.status = r.hung ? -1 : exitCode(status);
    // Read only after reaping, when the memory files hold everything the child wrote.
    r.out = readAll(out);
    r.err += readAll(err);
  } else {
    r.err = std::string("fork: ") + std::strerror(errno);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  return r;
}

Child::~Child() {
  if (pid_ > 0) stop(SIGKILL, 10s);
}

core::Error Child::start(const std::vector<std::string>& argv, const std::string& outPath,
                         const std::string& errPath) {
  // Only a still-running program refuses a second start; an ended one can be started again,
  // replacing its recorded outcome.
  if (pid_ > 0 && running()) return core::Error::New("already running: " + argv[0]);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // O_APPEND, so the output of restarts piles up in the same files.
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  core::Error e;
  if (in < 0 || out < 0 || err < 0) e = core::Error::System("open the output files", errno);
  if (!e) {
    ExecArgs args(argv);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) becomeChild(parent, in, out, err, args);
    if (pid < 0) e = core::Error::System("fork", errno);
    pid_ = pid;
    exitStatus_ = -1;
    ended_ = "running";
  }
  // The child has its own copies by now; on an open failure this closes whichever did open.
  for (int fd : {in, out, err})
    if (fd >= 0) ::close(fd);
  return e;
}

void Child::reaped(int waitStatus) {
  exitStatus_ = exitCode(waitStatus);
  if (WIFEXITED(waitStatus))
    ended_ = "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  else if (WIFSIGNALED(waitStatus))
    ended_ = "killed by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" +
             strsignal(WTERMSIG(waitStatus)) + ")";
  else
    ended_ = "ended";
  // Marks the process as collected, so running and stop never wait on an id the system may reuse.
  pid_ = -1;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    reaped(status);
  } else {
    // waitpid failed, so the outcome is unknown and the child is given up as "lost".
    exitStatus_ = -1;
    ended_ = "lost";
    pid_ = -1;
  }
  return false;
}

int Child::stop(int sig, std::chrono::seconds guard) {
  // An already collected child gets no signal; its stored status comes back.
  if (!running()) return exitStatus_;
  ::kill(pid_, sig);
  int status = 0;
  if (reap(pid_, guard, status)) {
    reaped(status);
  } else {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(pid_, 10s, status);
    reaped(status);
    exitStatus_ = -1;
    // Overrides what reaped wrote: with guard 20 s and sig 15 it reads "killed: still running 20 s
    // after signal 15".
    ended_ = "killed: still running " + std::to_string(guard.count()) + " s after signal " +
             std::to_string(sig);
  }
  return exitStatus_;
}

// A file that cannot be opened gives empty text.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (std::size_t n = 0; n < lines; ++n) {
    pos = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    if (pos == std::string::npos) return text;
  }
  return "…" + text.substr(pos);
}

}  // namespace velmor::integration
