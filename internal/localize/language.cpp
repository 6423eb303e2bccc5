/*
 * Maps a preference, a locale value or a Windows language identifier to one of "en", "hy" and
 * "ru". SystemLanguageFrom reads the locale variables through a supplied lookup, so each platform
 * file only provides that lookup or the identifier, and Language lets the preference win over
 * SystemLanguage.
 */
#include "localize/language.h"

#include "localize/text.h"

namespace velmor::localize {

namespace {

constexpr const char* kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LanguageFor(std::string_view preference, std::string_view systemLanguage) {
  // Only the exact codes pass; an empty or unknown preference follows the system language.
  if (preference == kEnglish || preference == kArmenian || preference == kRussian)
    return std::string(preference);
  return std::string(systemLanguage);
}

std::string LanguageOfLocale(std::string_view locale) {
  // LANGUAGE holds a priority list ("hy:ru:en"); its first named entry counts.
  while (locale.starts_with(':')) locale.remove_prefix(1);
  locale = locale.substr(0, locale.find(':'));
  std::string primary;
  for (char c : locale) {
    // Stops at the territory, codeset or modifier: "ru_RU.UTF-8" gives "ru", while "C" gives "c"
    // and so English.
    if (c == '_' || c == '.' || c == '@' || c == '-') break;
    primary += lowerAscii(c);
  }
  if (primary == kRussian) return std::string(kRussian);
  if (primary == kArmenian) return std::string(kArmenian);
  return std::string(kEnglish);
}

std::string LanguageOfLangId(std::uint16_t langId) {
  constexpr std::uint16_t kPrimaryMask = 0x3ff;
  constexpr std::uint16_t kPrimaryRussian = 0x19;
  constexpr std::uint16_t kPrimaryArmenian = 0x2b;
  switch (langId & kPrimaryMask) {
    case kPrimaryRussian:
      return std::string(kRussian);
    case kPrimaryArmenian:
      return std::string(kArmenian);
    default:
      return std::string(kEnglish);
  }
}

std::string SystemLanguageFrom(const EnvironmentLookup& lookup) {
  for (const char* name : kLocaleVariables) {
    const char* value = lookup(name);
    // A variable that is set but names an unsupported language still decides, as English; later
    // variables are not tried.
    if (value != nullptr && *value != '\0') return LanguageOfLocale(value);
  }
  return std::string(kEnglish);
}

std::string Language(std::string_view preference) {
  return LanguageFor(preference, SystemLanguage());
}

}  // namespace velmor::localize
