#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "core/win32.h"
#include "platform/command_line_windows.h"
#include "platform/run_failure.h"
#include "platform/system.h"

namespace velmor::platform {

namespace {

using core::Error;
using core::UniqueFd;

// The child inherits exactly the handles named here: its standard input and its output. Any
// other inheritable handle of this process stays out of it even while another task starts a
// program at the same moment.
class InheritedHandles {
 public:
  InheritedHandles(HANDLE input, HANDLE output) : handles_{input, output} {}
  ~InheritedHandles() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  Error prepare() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
      return core::LastWindowsError("start");
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                     sizeof handles_, nullptr, nullptr))
      return core::LastWindowsError("start");
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  HANDLE handles_[2];
  std::vector<char> buffer_;
  bool ready_ = false;
};

HANDLE handleOf(const UniqueFd& fd) { return core::HandleFromFd(fd.get()); }

// Standard input from NUL, and both outputs on the write end of one pipe; the inheritable ends
// are the child's, the read end stays with us.
struct ChildStreams {
  UniqueFd input, readEnd, writeEnd;
};

core::Result<ChildStreams> openStreams() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return core::LastWindowsError("pipe");
  ChildStreams streams;
  streams.readEnd.reset(core::FdFromHandle(readEnd));
  streams.writeEnd.reset(core::FdFromHandle(writeEnd));
  if (!::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0))
    return core::LastWindowsError("pipe");
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return core::LastWindowsError("open NUL");
  streams.input.reset(core::FdFromHandle(input));
  return streams;
}

// Starts the program with its window hidden and no console of its own; returns its process.
core::Result<UniqueFd> start(const std::string& path, const std::vector<std::string>& args,
                             const ChildStreams& streams) {
  InheritedHandles inherited(handleOf(streams.input), handleOf(streams.writeEnd));
  if (auto err = inherited.prepare()) return err;
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  info.StartupInfo.wShowWindow = SW_HIDE;
  info.StartupInfo.hStdInput = handleOf(streams.input);
  info.StartupInfo.hStdOutput = handleOf(streams.writeEnd);
  info.StartupInfo.hStdError = handleOf(streams.writeEnd);
  info.lpAttributeList = inherited.list();

  std::vector<std::string> command{path};
  command.insert(command.end(), args.begin(), args.end());
  std::wstring line = commandLine(command);
  // The program is named by its path: the system searches no directory for it.
  const std::wstring application = core::Widen(path);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &info.StartupInfo, &process))
    return core::LastWindowsError("start");
  ::CloseHandle(process.hThread);
  return UniqueFd(core::FdFromHandle(process.hProcess));
}

// Reads until every writer has closed the pipe.
std::string readAll(HANDLE readEnd) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

Error waitExit(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
    return core::LastWindowsError("wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return core::LastWindowsError("wait");
  if (code == 0) return {};
  // Unsigned, as the system keeps it: a crash reads 3221225477 (0xC0000005).
  return Error::New("exit status " + std::to_string(code));
}

}  // namespace

Error Run(const std::string& path, const std::vector<std::string>& args) {
  auto streams = openStreams();
  if (!streams) return runFailure(path, streams.error(), "");
  auto process = start(path, args, *streams);
  // Only the child holds the write end now: the read below ends when the child's copy closes.
  streams->writeEnd.reset();
  streams->input.reset();
  if (!process) return runFailure(path, process.error(), "");

  std::string output = readAll(handleOf(streams->readEnd));
  if (auto err = waitExit(handleOf(*process))) return runFailure(path, err, output);
  return {};
}

}  // namespace velmor::platform
