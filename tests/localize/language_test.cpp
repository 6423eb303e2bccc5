/*
 * Tests the parts of the language choice that take their inputs as arguments. These are picking
 * between a user preference and the system language, reading locale variables through a lookup
 * function, and mapping a Windows language identifier, with every case expecting "ru", "hy" or
 * "en".
 */
#include "localize/language.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmor::localize {
namespace {

TEST(LocalizeLanguageFor, PreferenceOrSystem) {
  struct Case {
    std::string preference, system, want;
  };
  // A preference counts only when it is exactly a lowercase supported code; "RU", "Hy", "de" and "
  // en" all fall back to the system value.
  const std::vector<Case> cases = {
      {"", "ru", "ru"},   {"", "hy", "hy"},   {"", "en", "en"},    {"ru", "en", "ru"},
      {"ru", "hy", "ru"}, {"en", "ru", "en"}, {"hy", "en", "hy"},  {"RU", "en", "en"},
      {"Hy", "ru", "ru"}, {"de", "hy", "hy"}, {" en", "ru", "ru"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LanguageFor(c.preference, c.system), c.want) << c.preference << "/" << c.system;
}

TEST(LocalizeSystemLanguageFrom, LocaleVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  // Variables are consulted in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. The first non-empty
  // one decides even when it names an unsupported language, as LC_ALL=de_DE giving "en" over
  // LC_MESSAGES=ru_RU shows.
  const std::vector<Case> cases = {
      {"nothing set", {}, "en"},
      {"LANG Russian", {{"LANG", "ru_RU.UTF-8"}}, "ru"},
      {"LANG Armenian", {{"LANG", "hy_AM.UTF-8"}}, "hy"},
      {"LANG German", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"LANG C", {{"LANG", "C"}}, "en"},
      {"LANG C.UTF-8", {{"LANG", "C.UTF-8"}}, "en"},
      {"LANG bare code", {{"LANG", "ru"}}, "ru"},
      {"LANG modifier", {{"LANG", "hy@latin"}}, "hy"},
      {"LANG upper case", {{"LANG", "RU_RU"}}, "ru"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "hy_AM"}, {"LANG", "ru_RU"}}, "hy"},
      {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "de_DE"}, {"LC_MESSAGES", "ru_RU"}}, "en"},
      {"LANGUAGE first", {{"LANGUAGE", "ru"}, {"LC_ALL", "hy_AM"}, {"LANG", "de_DE"}}, "ru"},
      {"LANGUAGE list: first entry", {{"LANGUAGE", "hy:ru:en"}}, "hy"},
      {"LANGUAGE list: leading colon", {{"LANGUAGE", ":ru"}}, "ru"},
      {"empty variable skipped", {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "hy_AM"}}, "hy"},
      {"Russian-looking prefix is not Russian", {{"LANG", "rue_UA"}}, "en"},
  };
  for (const auto& c : cases) {
    // Answers like getenv, returning null for any name the case does not set.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(SystemLanguageFrom(lookup), c.want) << c.name;
  }
}

TEST(LocalizeLanguageOfLangId, PrimaryLanguageOfTheSystemValue) {
  struct Case {
    const char* name;
    std::uint16_t langId;
    std::string want;
  };
  // The cases expect only the low ten bits, the primary language, to matter. 0xfc19 keeps primary
  // 0x019 and gives "ru", while 0x0439 differs from 0x0419 in bit 0x20 of the primary part and
  // gives "en".
  const std::vector<Case> cases = {
      {"Russian (Russia)", 0x0419, "ru"},
      {"Russian (Moldova)", 0x0819, "ru"},
      {"Russian, neutral", 0x0019, "ru"},
      {"Armenian (Armenia)", 0x042b, "hy"},
      {"Armenian, neutral", 0x002b, "hy"},
      {"English (United States)", 0x0409, "en"},
      {"German (Germany)", 0x0407, "en"},
      {"Ukrainian", 0x0422, "en"},
      {"Georgian", 0x0437, "en"},
      {"neutral", 0x0000, "en"},
      {"Hindi, one primary bit away from Russian", 0x0439, "en"},
      {"every sublanguage bit set over Russian", 0xfc19, "ru"},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageOfLangId(c.langId), c.want) << c.name;
}

}  // namespace
}  // namespace velmor::localize
