#include "localize/text.h"

#include <charconv>
#include <optional>
#include <utility>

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

// The one run of decimal digits in text as [begin, end), or nullopt when there is none or more.
std::optional<std::pair<std::size_t, std::size_t>> onlyNumber(std::string_view text) {
  constexpr std::string_view kDigits = "0123456789";
  const std::size_t begin = text.find_first_of(kDigits);
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = text.find_first_not_of(kDigits, begin);
  if (end == std::string_view::npos) end = text.size();
  if (text.find_first_of(kDigits, end) != std::string_view::npos) return std::nullopt;
  return std::pair{begin, end};
}

// A text that differs from a key only in its one number (a limit the server was configured
// with, say "Не более 32 сетей на устройстве" for the key with 64) takes that key's translation
// with its number in place of the key's.
std::optional<std::string> translateOtherNumber(const Catalogue& catalogue,
                                                std::string_view language, std::string_view text) {
  const auto number = onlyNumber(text);
  if (!number) return std::nullopt;
  const std::string_view before = text.substr(0, number->first),
                         after = text.substr(number->second);
  const std::string_view digits = text.substr(number->first, number->second - number->first);
  for (const auto& [key, translation] : catalogue.entries()) {
    std::string_view k = key;
    if (k.size() <= before.size() + after.size() || !k.starts_with(before) || !k.ends_with(after))
      continue;
    const std::string_view keyDigits =
        k.substr(before.size(), k.size() - before.size() - after.size());
    if (keyDigits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string out = pick(translation, language);
    const std::size_t at = out.find(keyDigits);
    if (at == std::string::npos) continue;
    return out.replace(at, keyDigits.size(), digits);
  }
  return std::nullopt;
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
  if (auto translated = translateOtherNumber(catalogue, language, text)) return *translated;
  return std::string(text);
}

std::string Text(std::string_view language, std::string_view text) {
  return Translate(Shipped(), language, text);
}

}  // namespace velmor::localize
