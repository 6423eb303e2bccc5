/*
 * Starts a program with one inheritable pipe serving as both its standard output and standard
 * error. It drains that pipe on a second thread while waiting for the process up to a time limit,
 * and packs the exit code and the text read into a ProgramRun. CommandLine and QuoteArgument build
 * the single command-line string that CreateProcessW takes. BuiltProgram finds other executables
 * of the build by walking up from OwnExecutablePath.
 */
#include "windows_process.h"

#include "core/win32.h"

#include <filesystem>
#include <thread>

#include "core/unique_fd.h"

namespace velmor::testing {
namespace {

// Reads the pipe until its writers are gone.
std::string readAll(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  ProgramRun run;
  // The handles are made inheritable so the child can receive the write end; the read end is made
  // non-inheritable just below, so the child does not hold it open itself.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
  const core::UniqueFd reader(core::FdFromHandle(readEnd));
  core::UniqueFd writer(core::FdFromHandle(writeEnd));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  std::wstring commandLine = core::Widen(CommandLine(program, args));
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
    return run;
  const core::UniqueFd process(core::FdFromHandle(pi.hProcess));
  ::CloseHandle(pi.hThread);
  // Dropping the parent's copy of the write end is what lets readAll see the pipe close when the
  // child exits; without it the drain thread would block forever.
  writer.reset();  // only the child holds the write end now

  std::string output;
  // Reading while waiting keeps a child that writes more than the pipe buffer holds from blocking
  // on a full pipe, and so from never ending within the limit.
  std::thread drain([&] { output = readAll(readEnd); });
  const bool ended =
      ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(pi.hProcess, 1);
  drain.join();
  DWORD code = 0;
  // After a timeout GetExitCodeProcess is skipped, so exitCode stays 0, while the output read
  // until the process was terminated is still kept.
  run.started = ended && ::GetExitCodeProcess(pi.hProcess, &code);
  run.exitCode = code;
  run.output = std::move(output);
  return run;
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const std::string& a : args) line += " " + QuoteArgument(a);
  return line;
}

std::string QuoteArgument(const std::string& arg) {
  // An argument with no space, tab, newline, vertical tab or quote passes unchanged; an empty one
  // is quoted so that it survives as an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  // Backslashes count only before a quote: doubled there, and the quote escaped.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // For the argument a\"b, the one backslash before the quote becomes three, giving a\\\"b
    // inside the quotes, while backslashes before any other character stay as they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats; a smaller result is the full length.
    if (n < path.size()) {
      path.resize(n);
      return core::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string BuiltProgram(const std::string& name) {
  const std::filesystem::path own = OwnExecutablePath();
  // Three parent steps lead from the executable to the build root, e.g. build/tests/agent/x.exe
  // gives build.
  const std::filesystem::path build = own.parent_path().parent_path().parent_path();
  return (build / "cmd" / name / (name + ".exe")).string();
}

}  // namespace velmor::testing
