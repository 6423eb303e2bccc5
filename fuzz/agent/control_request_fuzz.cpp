// The body of a /control call as the service reads it: the first JSON value within 8192 bytes,
// decoded into a request. Whatever decodes must re-encode to a request that decodes the same.
#include <cstdlib>
#include <string_view>

#include "agent/control_records.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  agent::Request req;
  if (core::json::DecodeFirst(body, req, agent::kMaxRequestBytes)) return 0;
  const std::string again = core::json::Encode(req);
  agent::Request back;
  if (core::json::Decode(again, back)) std::abort();
  if (core::json::Encode(back) != again) std::abort();
  return 0;
}
