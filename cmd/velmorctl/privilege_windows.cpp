/*
 * Opens the path for reading and gives the administrator hint only when the open fails with
 * ERROR_ACCESS_DENIED. A successful open, or any other failure such as a missing file, yields
 * nullopt.
 */
#include "core/win32.h"

#include "core/unique_fd.h"
#include "velmorctl/privilege.h"

namespace velmor::velmorctl {

std::optional<std::string> PrivilegeHint(const std::string& path) {
  const core::UniqueFd file(
      core::FdFromHandle(::CreateFileW(core::Widen(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  // GetLastError is consulted only when the handle is not valid, so it reflects the CreateFileW
  // failure.
  if (file.valid() || ::GetLastError() != ERROR_ACCESS_DENIED) return std::nullopt;
  return "the agent's files are readable by administrators only: run velmorctl from an elevated "
         "prompt (Run as administrator)";
}

}  // namespace velmor::velmorctl
