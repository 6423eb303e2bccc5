// Whether this process may open raw IPv4 sockets (GRE needs it).
#pragma once

#include "core/socket_api.h"
#include "core/socket_setup.h"

namespace velmor::testing {

inline bool CanOpenRawSockets() { return core::OpenSocket(AF_INET, SOCK_RAW, 47).valid(); }

}  // namespace velmor::testing
