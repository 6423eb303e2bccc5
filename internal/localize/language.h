// The language choice: the user's preference when it names one of the three languages, otherwise
// the language of the user's environment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmor::localize {

// Looks up one environment variable; nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The language code for a preference, following the user's environment when the preference is
// not exactly "en", "hy" or "ru" (case matters: "RU" follows the environment).
std::string Language(std::string_view preference);

// Language with the system's language code given.
std::string LanguageFor(std::string_view preference, std::string_view systemLanguage);

// The user's interface language. On Linux from the locale variables: the first one set and not
// empty of LANGUAGE, LC_ALL, LC_MESSAGES and LANG; its primary code "ru" gives "ru", "hy" gives
// "hy", anything else "en". On Windows from GetUserDefaultUILanguage through LanguageOfLangId.
std::string SystemLanguage();
std::string SystemLanguageFrom(const EnvironmentLookup& lookup);

// The language code of one locale value ("ru_RU.UTF-8", "hy_AM", "de:ru" for LANGUAGE, "C").
std::string LanguageOfLocale(std::string_view locale);

// The language code of a Windows language identifier: its primary language (the low 10 bits)
// Russian (0x19) gives "ru", Armenian (0x2B) gives "hy", anything else "en".
std::string LanguageOfLangId(std::uint16_t langId);

}  // namespace velmor::localize
