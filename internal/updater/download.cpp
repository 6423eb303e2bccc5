/*
 * Turns one client GET into a download that accepts only a 200 body within the limit.
 */
#include "updater/download.h"

#include "updater/errors.h"

namespace velmor::updater {

core::Result<core::Bytes> download(const core::Context& ctx, HttpClient& client,
                                   const std::string& address, std::size_t limit) {
  auto response = client.Get(ctx, address, limit);
  if (!response) return response.error();
  if (response->status != 200) return ErrUpdateHTTPStatus();
  // Get keeps up to limit + 1 bytes, so one extra byte reveals an over-long body.
  if (response->body.size() > limit) return ErrUpdateTooLarge();
  return std::move(response->body);
}

}  // namespace velmor::updater
