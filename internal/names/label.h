// DNS labels made from the names people give their computers and networks: what a member is
// called on the virtual LAN ("Мой ноутбук" → "xn--...", "Lab PC 2" → "lab-pc-2").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::names {

// The zone every name lives under, and the reverse zone of the virtual block 10.204.0.0/16.
inline constexpr std::string_view kZone = "velmor";
inline constexpr std::string_view kReverseZone = "204.10.in-addr.arpa";

// The limits DNS puts on a label and on a whole name in text form.
inline constexpr std::size_t kMaxLabelBytes = 63;
inline constexpr std::size_t kMaxNameBytes = 253;

// The label for a name: ASCII letters in lower case, digits kept, every other ASCII character
// and every run of them one "-", no "-" at either end; characters beyond ASCII kept and the
// label written in its IDNA (punycode, "xn--") form, with characters IDNA refuses turned into
// "-" as well. Cut at 63 bytes on a character boundary. Empty when nothing usable is left
// (a name of punctuation only, or invalid UTF-8 only).
std::string MakeLabel(std::string_view name);

}  // namespace velmor::names
