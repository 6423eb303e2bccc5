#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "crash_log.h"
#include "uilog/event.h"
#include "uilog/log_file.h"
#include "uilog/rotate.h"

namespace velmor::client {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr int kMaxFrames = 64;

void writeAll(const char* text) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

// Async-signal-safe apart from backtrace, whose library is loaded before any signal can come.
void onFatalSignal(int signo) {
  writeAll("fatal signal: ");
  writeAll(sigabbrev_np(signo) != nullptr ? sigabbrev_np(signo) : "?");
  writeAll("\n");
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // The handler was reset on entry: raising again ends the process as the signal says.
  ::raise(signo);
}

}  // namespace

void captureCrashes() {
  const std::string dir = uilog::LogDirectory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/ui-crash.log";
  uilog::rotateLarger(path, kCrashLogLimitBytes);
  core::UniqueFd fd = uilog::openLogFile(path);
  if (!fd.valid()) return;
  ::dup2(fd.get(), STDERR_FILENO);
  fd.reset();
  void* warmUp[1];
  ::backtrace(warmUp, 1);
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signo : kFatalSignals) ::sigaction(signo, &action, nullptr);
}

}  // namespace velmor::client
