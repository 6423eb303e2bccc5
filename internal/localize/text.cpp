#include "localize/text.h"

#include <charconv>
#include <optional>

namespace velmor::localize {

namespace {

const std::string& pick(const Translation& t, std::string_view language) {
  return language == kArmenian ? t.armenian : t.english;
}

// Reads one decimal integer at the start of rest (blanks before it, an optional sign), as a
// scanf-style "%d" does; nothing after the number is looked at.
std::optional<long long> leadingInteger(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  constexpr unsigned long long kMaxPositive = 9223372036854775807ULL;
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return magnitude == kMaxPositive + 1 ? (-static_cast<long long>(kMaxPositive) - 1)
                                         : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

}  // namespace

std::string FillNumber(std::string_view pattern, long long n) {
  std::string out(pattern);
  auto at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

std::string Translate(const Catalogue& catalogue, std::string_view language,
                      std::string_view text) {
  if (language == kRussian) return std::string(text);
  if (const Translation* t = catalogue.Find(text)) return pick(*t, language);
  for (std::string_view prefix : {kErrorPrefix, kSaveFailedPrefix}) {
    if (!text.starts_with(prefix)) continue;
    return Translate(catalogue, language, prefix) +
           Translate(catalogue, language, text.substr(prefix.size()));
  }
  if (text.starts_with(kReconnectPrefix)) {
    if (auto n = leadingInteger(text.substr(kReconnectPrefix.size()))) {
      if (const Translation* t = catalogue.Find(kReconnectKey))
        return FillNumber(pick(*t, language), *n);
    }
  }
  return std::string(text);
}

std::string Text(std::string_view language, std::string_view text) {
  return Translate(Shipped(), language, text);
}

}  // namespace velmor::localize
