// One download of the update host: the manifest or an installer, whole and within a limit.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "updater/http_client.h"

namespace velmor::updater {

// The body of a 200 answer of at most limit bytes. Transport errors come back as they are; any
// other status is ErrUpdateHTTPStatus(), a longer body ErrUpdateTooLarge().
core::Result<core::Bytes> download(const core::Context& ctx, HttpClient& client,
                                   const std::string& address, std::size_t limit);

}  // namespace velmor::updater
