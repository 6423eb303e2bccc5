#include <cerrno>
#include <chrono>

#include "core/unique_fd.h"
#include "core/win32.h"
#include "platform/command_line_windows.h"
#include "platform/trusted_path.h"
#include "updater/start_installer.h"

namespace velmor::updater {
namespace {

constexpr auto kExitPoll = std::chrono::milliseconds(100);

core::Error waitExit(const core::Context& ctx, HANDLE process) {
  for (;;) {
    const DWORD state = ::WaitForSingleObject(process, 0);
    if (state == WAIT_OBJECT_0) break;
    if (state == WAIT_FAILED) return core::LastWindowsError("wait for the installer");
    if (!ctx.SleepFor(kExitPoll)) return ctx.Err();
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code))
    return core::LastWindowsError("wait for the installer");
  if (code == 0) return {};
  return core::Error::New("installer: exit status " + std::to_string(code));
}

}  // namespace

std::vector<std::string> installerCommand(const std::string& path,
                                          const std::vector<std::string>& args, bool /*systemd*/,
                                          const std::string& /*programData*/) {
  std::vector<std::string> command{path};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

bool systemdRuns() { return false; }

core::Error runInstaller(const core::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args) {
  // The program is started by its path after this check: only a file that no other user can
  // change or swap until then is started with the administrators' rights. A refusal is a
  // failure to start it.
  if (auto err = platform::CheckTrustedPath(path))
    return core::Error::System("start the installer: " + err.text(), EPERM);
  return runDetached(ctx, installerCommand(path, args, false, ""));
}

core::Error runDetached(const core::Context& ctx, std::vector<std::string> command) {
  if (command.empty()) return core::Error::New("start the installer: no command");
  // The program by its full path, never looked up and never through a shell; no handle of this
  // process passes to it, its window is hidden, and it has no console and no process group of
  // ours, so that it outlives the service it stops.
  const std::wstring program = core::Widen(command[0]);
  std::wstring line = platform::commandLine(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &started))
    return core::LastWindowsError("start " + command[0]);
  ::CloseHandle(started.hThread);
  core::UniqueFd process(core::FdFromHandle(started.hProcess));
  return waitExit(ctx, started.hProcess);
}

}  // namespace velmor::updater
