// Real processes for tests that prove behaviour across processes: fork a child that runs a
// function and exits with its result, a gate that releases many children at once, and a pipe
// to carry a child's answer back.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace velmor::testing {

// Forks; the child runs fn and exits with its return value without unwinding the test runner.
template <class F>
pid_t StartChild(F&& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(std::forward<F>(fn)());
  return pid;
}

// The child's exit status, or -1 when it did not exit normally.
inline int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_fd() const { return read_; }
  int write_fd() const { return write_; }

  void CloseRead() {
    if (read_ >= 0) ::close(std::exchange(read_, -1));
  }
  void CloseWrite() {
    if (write_ >= 0) ::close(std::exchange(write_, -1));
  }
  void Write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(write_, s.data() + done, s.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Everything until every writer has closed.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Children call Wait and block until the parent calls Open, which releases them all at once.
class Gate {
 public:
  void Wait() {
    pipe_.CloseWrite();
    pipe_.ReadAll();
  }
  void Open() { pipe_.CloseWrite(); }

 private:
  Pipe pipe_;
};

}  // namespace velmor::testing
