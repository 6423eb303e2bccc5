// Name resolution bounded by a context: the system resolver cannot be interrupted, so a lookup
// that outlives its context is left to finish on its own and its answer is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/socket_api.h"

namespace velmor::core {

// The numeric addresses of host (a name or an IP literal), in the resolver's order. family is
// AF_INET, AF_INET6 or AF_UNSPEC for both. An empty answer is an error.
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host,
                                            int family = AF_UNSPEC);

}  // namespace velmor::core
