/*
 * Parses "major.minor.patch" texts into three non-negative 64-bit numbers and compares them number
 * by number. The build's own version comes from the VELMOR_VERSION macro, and the build stops when
 * that macro is not defined.
 */
#include "updater/version.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#ifndef VELMOR_VERSION
#error "VELMOR_VERSION must name the project's version"
#endif

namespace velmor::updater {
namespace {

using Triple = std::array<std::int64_t, 3>;

// A decimal integer with an optional sign, as a whole.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  // A leading plus is dropped here because from_chars accepts only a minus sign. So "+7" reads as
  // 7, while "", "7a" and " 7" fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Triple> parseVersion(std::string_view text) {
  Triple out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == out.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parseNumber(text.substr(0, dot));
    if (!number || *number < 0) return std::nullopt;
    out[i] = *number;
    if (!last) text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::string_view ownVersion() { return VELMOR_VERSION; }

bool newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  if (!va || !vb) return false;
  // std::array compares element by element, so "1.10.0" is newer than "1.9.9" because 10 > 9.
  return *va > *vb;
}

}  // namespace velmor::updater
