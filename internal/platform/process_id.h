// The number by which the system knows a process.
#pragma once

namespace velmor::platform {

using ProcessId = int;

// This process's.
ProcessId CurrentProcessId();

}  // namespace velmor::platform
