// Resident memory of a process, as the kernel reports it.
#pragma once

#include <fstream>
#include <string>

namespace velmor::coordinator::bench {

// VmRSS in KiB from a /proc/<pid>/status file; 0 when it cannot be read.
inline long ResidentKiB(const std::string& status = "/proc/self/status") {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace velmor::coordinator::bench
