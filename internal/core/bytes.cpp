/*
 * Implements concatenation, lower-case hex, padded standard base64 and a constant-time comparison
 * over byte strings. Encoders index fixed alphabets. Decoders map each character back through
 * hex_value, or through a 256-entry table built at compile time from the same base64 alphabet in
 * which -1 marks characters outside it, and they report the first bad input position.
 */
#include "core/bytes.h"

#include <array>
#include <cstring>

namespace velmor::core {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte value starts at -1, then each alphabet character gets its index; this makes '='
// illegal wherever the decoder does not accept it as padding.
constexpr std::array<int, 256> base64_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kBase64Table = base64_table();

Error illegal_base64(std::size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// Sizes the buffer in a first pass so that only one allocation is needed; memcpy is skipped for
// empty parts because their data pointer may be null.
Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  Bytes out(size);
  std::size_t at = 0;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

// b >> 4 selects the high nibble and b & 15 the low one, so byte 0xa7 becomes "a7".
void hex_encode_to(ByteView data, char* out) {
  for (auto b : data) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 15];
  }
}

std::string hex_encode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  hex_encode_to(data, out.data());
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::New("encoding/hex: invalid byte in hex string");
    // The two digits form one byte, high digit first: "A7" gives 10 << 4 | 7 = 0xa7.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(ByteView data) {
  std::string out;
  // Four characters for every started group of three bytes; 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(v >> s) & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // A tail of 1 or 2 bytes is filled with zero bits; 1 byte gives two characters and "==", 2
    // bytes give three characters and "=".
    std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view input) {
  // Line breaks are ignored, as the standard decoders of other languages do.
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\r' && c != '\n') text.push_back(c);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    // With fewer than 4 characters left, reports the first character outside the alphabet, or else
    // the position just past the end.
    if (text.size() - i < 4) {
      for (std::size_t k = i; k < text.size(); ++k)
        if (kBase64Table[static_cast<unsigned char>(text[k])] < 0) return illegal_base64(k);
      return illegal_base64(text.size());
    }
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts as padding only in the last two positions of a group; any other character after
      // padding has begun fails.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return illegal_base64(i + k);
      v[k] = kBase64Table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return illegal_base64(i + k);
    }
    // A padded group must be the last one in the input.
    if (pads > 0 && i + 4 != text.size()) return illegal_base64(i + 4);
    std::uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    // Each '=' removes one output byte: one pad keeps two bytes, two pads keep one.
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(w));
    i += 4;
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // The volatile accumulator's reads and writes cannot be optimized away, so the loop ORs the XOR
  // of every pair of bytes instead of stopping at the first difference.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace velmor::core
