// Why the agent's files may be out of reach: velmorctl run without the rights the service's
// private data directory asks for.
#pragma once

#include <optional>
#include <string>

namespace velmor::velmorctl {

// When the file at path exists but this process may not reach it, a line telling the user how
// to run velmorctl instead (as root on Linux, elevated on Windows); nullopt otherwise.
std::optional<std::string> PrivilegeHint(const std::string& path);

}  // namespace velmor::velmorctl
