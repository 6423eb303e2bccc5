// JSON decoding of Hello: whatever decodes re-encodes to a value that decodes the same, and
// verifying it or making a channel to it fails cleanly unless it is genuinely signed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "fixed_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  secure::Hello hello;
  if (core::json::DecodeFirst(text, hello, 4096)) return 0;
  secure::Hello again;
  if (core::json::Decode(core::json::Encode(hello), again) || !(again == hello)) std::abort();

  std::string id = hello.ID();
  bool verified = hello.Verify(id);
  auto ch = secure::fuzzing::SessionB().Peer(id, hello);
  // A channel only ever comes from a Hello that verifies (and is not B's own).
  if (ch && (!verified || id == secure::fuzzing::SessionB().ID())) std::abort();
  return 0;
}
