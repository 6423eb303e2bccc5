// Decodes arbitrary JSON into one of the server records (picked by the first input byte), and
// checks that whatever decodes re-encodes to text that decodes to the same record and the same
// text again.
#include <cstdlib>

#include "protocol/records.h"

using namespace velmor;

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  T first{};
  if (core::json::Decode(text, first)) return;
  const std::string encoded = core::json::Encode(first);
  T second{};
  if (core::json::Decode(encoded, second)) std::abort();
  if (!(second == first)) std::abort();
  if (core::json::Encode(second) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0:
      RoundTrip<protocol::DeviceInfo>(text);
      break;
    case 1:
      RoundTrip<protocol::NetworkInfo>(text);
      break;
    case 2:
      RoundTrip<protocol::Overview>(text);
      break;
    case 3:
      RoundTrip<protocol::MemberList>(text);
      break;
    case 4:
      RoundTrip<protocol::Action>(text);
      break;
    case 5:
      RoundTrip<protocol::ActionResult>(text);
      break;
    case 6:
      RoundTrip<protocol::ConnectRequest>(text);
      break;
    case 7:
      RoundTrip<protocol::AllocationReceipt>(text);
      break;
    case 8:
      RoundTrip<protocol::ServerDirectory>(text);
      break;
    default:
      RoundTrip<std::string>(text);
      break;  // the refusal reason of frame 5
  }
  return 0;
}
