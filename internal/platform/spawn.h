// Starting a program as a child of this process, with what it takes from the caller spelled
// out: no blocked signals, standard input from /dev/null, the caller's environment, and the
// choices below. The caller waits for the child itself. Linux only: a Windows process is waited
// for through its handle, which a process id does not give safely.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "platform/process_id.h"

namespace velmor::platform {

struct SpawnOptions {
  // A session of its own, detached from the caller's terminal and process group.
  bool newSession = false;
  // Where the program starts; empty: the caller's working directory.
  std::string directory;
  // Standard output and error: the caller's when -1, else both on this descriptor.
  int outputFd = -1;
  // Standard output and error on /dev/null (outputFd is then not used).
  bool discardOutput = false;
  // Every signal back to its default action; otherwise only SIGPIPE, which a service ignores.
  bool defaultEverySignal = false;
};

// Starts command[0] with command as its argument list (command[0] included). A failure is the
// system error "start <command[0]>: ..." with its errno.
core::Result<ProcessId> Spawn(const std::vector<std::string>& command, const SpawnOptions& options);

}  // namespace velmor::platform
