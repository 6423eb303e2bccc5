// The limit of open descriptors. Every connection holds a few, and the usual soft limit (1024)
// would cap a server at a few hundred devices.
#pragma once

namespace velmor::coordinator {

// Raises the process's limit to the most it may have; says so on stderr when it cannot.
void RaiseDescriptorLimit();

}  // namespace velmor::coordinator
