// CPU time of processes, as the kernel counts it, for benchmarks that share a machine's cores
// with their own clients and database: where the time went says more than a rate alone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmor::coordinator::bench {

struct ProcessTimes {
  pid_t parent = 0;
  double cpu_seconds = 0;  // user and system, this process only
};

// From /proc/<pid>/stat; a process that is gone counts nothing.
inline ProcessTimes TimesOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: the fields start after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp … cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return {static_cast<pid_t>(ppid), double(user + system) / double(::sysconf(_SC_CLK_TCK))};
}

inline double CpuSeconds(pid_t pid) { return TimesOf(pid).cpu_seconds; }

// A process and its direct children (a PostgreSQL server and its connections' processes).
inline double FamilyCpuSeconds(pid_t root) {
  double total = CpuSeconds(root);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto t = TimesOf(static_cast<pid_t>(std::stol(name)));
    if (t.parent == root) total += t.cpu_seconds;
  }
  return total;
}

}  // namespace velmor::coordinator::bench
