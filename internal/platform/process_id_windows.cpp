#include "core/win32.h"
#include "platform/process_id.h"

namespace velmor::platform {

// Process ids are multiples of four well below 2^31: the int holds every one.
ProcessId CurrentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

}  // namespace velmor::platform
