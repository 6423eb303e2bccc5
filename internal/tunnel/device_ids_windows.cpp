/*
 * Parses the adapter's identifying texts without calling the system: braces GUIDs into their
 * record fields, instance IDs checked for the root-enumerated network prefix, and registry values
 * turned from raw little-endian UTF-16 bytes into UTF-8. codeUnits is the shared first step of
 * registryText and multiTextContains, and narrow is their shared last step. equalFoldASCII is the
 * comparison multiTextContains applies to each list entry.
 */
#include "tunnel/device_ids_windows.h"

#include <algorithm>
#include <cctype>

#include "core/win32.h"

namespace velmor::tunnel {

namespace {

constexpr std::string_view kRootNetPrefix = "ROOT\\NET\\";
// Braces form: one brace, 32 hex digits, four dashes and one brace make 38 bytes.
constexpr std::size_t kGUIDTextBytes = 38;

char upperASCII(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Hexadecimal digits of text[from, from + count) as a number; nullopt on any other character.
std::optional<std::uint32_t> hexField(std::string_view text, std::size_t from, std::size_t count) {
  // Each digit shifts in four bits, so count stays at most 8; e.g. "1a" gives 1 << 4 | 10 = 26.
  // There is no bounds check here, so a caller checks the text's length before calling, as
  // parseGUIDText does.
  std::uint32_t v = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                ? c - '0'
                                                : upperASCII(c) - 'A' + 10);
  }
  return v;
}

// The UTF-16 code units of a registry value; an odd last byte is not part of any.
std::u16string codeUnits(std::span<const std::uint8_t> raw) {
  // Little-endian pairs: bytes 0x41 0x00 become u'A'; with 5 bytes, units holds 2 code units and
  // the fifth byte is left out.
  std::u16string units(raw.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  return units;
}

std::string narrow(std::u16string_view units) {
  // The units are reinterpreted as wchar_t, which is 16 bits on Windows, so core::Narrow receives
  // the UTF-16 text as it is.
  return core::Narrow(
      std::wstring_view(reinterpret_cast<const wchar_t*>(units.data()), units.size()));
}

}  // namespace

std::optional<GUIDFields> parseGUIDText(std::string_view t) {
  if (t.size() != kGUIDTextBytes || t.front() != '{' || t.back() != '}') return std::nullopt;
  // Dashes at 9, 14, 19 and 24 split the digits after the opening brace into groups of 8, 4, 4, 4
  // and 12.
  for (std::size_t dash : {9u, 14u, 19u, 24u})
    if (t[dash] != '-') return std::nullopt;
  auto d1 = hexField(t, 1, 8), d2 = hexField(t, 10, 4), d3 = hexField(t, 15, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  GUIDFields g{*d1, static_cast<std::uint16_t>(*d2), static_cast<std::uint16_t>(*d3), {}};
  // Data4: two bytes before the last dash, six after it.
  const std::size_t starts[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  // The fourth group's two bytes start at 20 and 22; the last group's six start at 25 through 35,
  // two digits each.
  for (std::size_t i = 0; i < 8; ++i) {
    auto b = hexField(t, starts[i], 2);
    if (!b) return std::nullopt;
    g.data4[i] = static_cast<std::uint8_t>(*b);
  }
  return g;
}

bool rootNetInstance(std::string_view instance) {
  std::string upper(instance);
  // Upper-casing first makes the prefix test case-insensitive, so root\net\0000 matches as well as
  // ROOT\NET\0000.
  std::transform(upper.begin(), upper.end(), upper.begin(), upperASCII);
  return upper.size() > 8 && upper.starts_with(kRootNetPrefix);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upperASCII(x) == upperASCII(y);
         });
}

std::string tapDevicePath(std::string_view guid) {
  return "\\\\.\\Global\\" + std::string(guid) + ".tap";
}

std::string registryText(std::span<const std::uint8_t> raw) {
  std::u16string units = codeUnits(raw);
  // The text is cut at the first zero; find returns npos when there is none, and min then keeps
  // the whole text.
  units.resize(std::min(units.find(u'\0'), units.size()));
  return narrow(units);
}

bool multiTextContains(std::span<const std::uint8_t> raw, std::string_view wanted) {
  const std::u16string units = codeUnits(raw);
  std::size_t from = 0;
  while (from < units.size()) {
    // A last entry with no terminating zero still runs to the end of the data and is compared like
    // the others.
    std::size_t end = std::min(units.find(u'\0', from), units.size());
    // The empty entry ends the list.
    if (end == from) return false;
    if (equalFoldASCII(narrow(std::u16string_view(units).substr(from, end - from)), wanted))
      return true;
    from = end + 1;
  }
  return false;
}

}  // namespace velmor::tunnel
