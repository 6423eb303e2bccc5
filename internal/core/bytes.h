// Byte strings and their text forms: lower-case hex and standard padded base64.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmor::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The parts one after another in one new buffer (labels followed by messages, prefixes).
Bytes concat(std::initializer_list<ByteView> parts);

std::string hex_encode(ByteView data);
// The same into out, which has room for 2 * data.size() characters; allocates nothing.
void hex_encode_to(ByteView data, char* out);
// Accepts upper- and lower-case digits; fails on odd length or a non-hex character.
Result<Bytes> hex_decode(std::string_view text);

std::string base64_encode(ByteView data);
// Standard alphabet with padding, strict: "illegal base64 data at input byte N".
Result<Bytes> base64_decode(std::string_view text);

// Constant-time equality of two byte strings of any length (the length itself may leak).
bool constant_time_equal(ByteView a, ByteView b);

// Big-endian integers, the byte order of every field on the wire. p points at the field.
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
inline std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace velmor::core
