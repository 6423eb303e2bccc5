// UTF-8 as the system reads it: only well-formed sequences count as characters (no overlong
// forms, no surrogates, nothing above U+10FFFF), so that bytes which merely look like a space or
// a separator in a lax reading are never taken for one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmor::core {

// One decoded character and the bytes its sequence takes.
struct Rune {
  char32_t code = 0;
  std::size_t size = 0;
};

// The character whose sequence starts text; nullopt when text is empty or does not start with a
// well-formed sequence.
std::optional<Rune> DecodeFirstRune(std::string_view text);

// The character whose sequence ends text; nullopt when text is empty or does not end with a
// well-formed sequence.
std::optional<Rune> DecodeLastRune(std::string_view text);

// White space as Unicode defines it (the property White_Space).
bool IsSpaceRune(char32_t code);

// text without the white space characters at its two ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace velmor::core
