/*
 * Gives the root-only hint only when access() on the path fails with EACCES; an existing or
 * missing file yields nullopt.
 */
#include <unistd.h>

#include <cerrno>

#include "velmorctl/privilege.h"

namespace velmor::velmorctl {

std::optional<std::string> PrivilegeHint(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0 || errno != EACCES) return std::nullopt;
  return "the agent's files are readable by root only: run velmorctl as root";
}

}  // namespace velmor::velmorctl
