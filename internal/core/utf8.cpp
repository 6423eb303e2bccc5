#include "core/utf8.h"

namespace velmor::core {
namespace {

constexpr std::size_t kMaxSequenceBytes = 4;
constexpr char32_t kMaxCode = 0x10ffff;

// The length a lead byte announces, or 0 for a continuation byte or a byte no sequence starts
// with (0xf8 and above).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Decodes the sequence of exactly seq.size() bytes; nullopt for anything malformed.
std::optional<Rune> decodeSequence(std::string_view seq) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  const std::size_t n = seq.size();
  if (n == 0 || sequenceLength(byte(0)) != n) return std::nullopt;
  if (n == 1) return Rune{byte(0), 1};
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1f, 0x0f, 0x07};
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t code = byte(0) & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) {
    if (!isContinuation(byte(i))) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  if (code < kShortest[n] || code > kMaxCode || (code >= 0xd800 && code <= 0xdfff))
    return std::nullopt;
  return Rune{code, n};
}

}  // namespace

std::optional<Rune> DecodeFirstRune(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t n = sequenceLength(static_cast<unsigned char>(text.front()));
  if (n == 0 || n > text.size()) return std::nullopt;
  return decodeSequence(text.substr(0, n));
}

std::optional<Rune> DecodeLastRune(std::string_view text) {
  // The last sequence starts at the last byte that is not a continuation byte.
  for (std::size_t n = 1; n <= kMaxSequenceBytes && n <= text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[text.size() - n]);
    if (!isContinuation(c)) return decodeSequence(text.substr(text.size() - n));
  }
  return std::nullopt;
}

bool IsSpaceRune(char32_t code) {
  switch (code) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200a;
  }
}

std::string_view TrimSpace(std::string_view text) {
  for (auto r = DecodeFirstRune(text); r && IsSpaceRune(r->code); r = DecodeFirstRune(text))
    text.remove_prefix(r->size);
  for (auto r = DecodeLastRune(text); r && IsSpaceRune(r->code); r = DecodeLastRune(text))
    text.remove_suffix(r->size);
  return text;
}

}  // namespace velmor::core
