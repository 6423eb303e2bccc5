// Decodes arbitrary input into a record with every kind of member the codec supports, and checks
// that whatever decodes re-encodes to text that decodes to the same value.
#include <cstdlib>

#include "core/json.h"

namespace {

struct Inner {
  std::string Name;
  std::optional<std::int64_t> N;
};
constexpr auto json_fields(std::type_identity<Inner>) {
  using velmor::core::json::field;
  return std::tuple{field("Name", &Inner::Name), field("N", &Inner::N)};
}

struct Everything {
  bool B = false;
  std::int32_t I = 0;
  std::uint64_t U = 0;
  double D = 0;
  std::string S;
  velmor::core::Bytes Bytes;
  std::vector<Inner> List;
  std::optional<Inner> Opt;
};
constexpr auto json_fields(std::type_identity<Everything>) {
  using velmor::core::json::field;
  using velmor::core::json::kOmitEmpty;
  return std::tuple{field("B", &Everything::B),         field("I", &Everything::I),
                    field("U", &Everything::U),         field("D", &Everything::D),
                    field("S", &Everything::S),         field("Bytes", &Everything::Bytes),
                    field("List", &Everything::List),   field("Opt", &Everything::Opt, kOmitEmpty)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = velmor::core::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Everything first;
  if (json::DecodeFirst(text, first, 4096)) return 0;
  std::string encoded = json::Encode(first);
  Everything second;
  if (json::Decode(encoded, second)) std::abort();
  // Doubles may lose nothing in the round trip of their shortest form; everything else must be
  // identical.
  if (json::Encode(second) != encoded) std::abort();
  return 0;
}
