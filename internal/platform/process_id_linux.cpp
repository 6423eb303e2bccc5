/*
 * Gives this process's id on Linux and checks at compile time that ProcessId is pid_t.
 */
#include <sys/types.h>
#include <unistd.h>

#include <type_traits>

#include "platform/process_id.h"

namespace velmor::platform {

static_assert(std::is_same_v<ProcessId, pid_t>, "ProcessId is the system's pid_t");

ProcessId CurrentProcessId() { return ::getpid(); }

}  // namespace velmor::platform
