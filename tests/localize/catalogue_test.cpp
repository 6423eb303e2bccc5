/*
 * Tests the catalogue's line format, where each line holds a key, its English text and its
 * Armenian text separated by '|'. It also checks the shipped catalogue: its entry count, that no
 * text is empty, and that translations keep the key's printf-style placeholders and edge blanks.
 */
#include "localize/catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velmor::localize {
namespace {

TEST(LocalizeCatalogueParse, FormatRules) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::pair<std::string, Translation>> want;
  };
  // Each source must produce exactly the listed entries. For example, "a|b|c\r\r\n" loses only its
  // last carriage return and keeps "c\r" as the Armenian text, and a byte order mark that comes
  // after the first byte stays inside the key.
  const std::vector<Case> cases = {
      {"plain entry", "Сеть|Network|Ցանց\n", {{"Сеть", {"Network", "Ցանց"}}}},
      {"no final line feed", "Сеть|Network|Ցանց", {{"Сеть", {"Network", "Ցանց"}}}},
      {"carriage return dropped", "Сеть|Network|Ցանց\r\n", {{"Сеть", {"Network", "Ցանց"}}}},
      {"only one carriage return dropped", "a|b|c\r\r\n", {{"a", {"b", "c\r"}}}},
      {"byte order mark skipped",
       "\xEF\xBB\xBF"
       "Сеть|Network|Ցանց\n",
       {{"Сеть", {"Network", "Ցանց"}}}},
      {"byte order mark only at the very start",
       "\n\xEF\xBB\xBF"
       "a|b|c\n",
       {{"\xEF\xBB\xBF"
         "a",
         {"b", "c"}}}},
      {"blanks are part of fields",
       "  [админ]|  [admin]|  [ադմին]\nОшибка: |Error: |Սխալ՝ \n",
       {{"  [админ]", {"  [admin]", "  [ադմին]"}}, {"Ошибка: ", {"Error: ", "Սխալ՝ "}}}},
      {"two fields ignored", "a|b\n", {}},
      {"four fields ignored", "a|b|c|d\n", {}},
      {"empty lines ignored", "\n\n\na|b|c\n\n", {{"a", {"b", "c"}}}},
      {"empty fields still three", "||\n", {{"", {"", ""}}}},
      {"later duplicate wins", "a|b|c\na|d|e\n", {{"a", {"d", "e"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Catalogue catalogue = Catalogue::Parse(c.source);
    // Comparing the size first proves that lines with two or four fields, empty lines and an
    // overridden duplicate add no entries.
    ASSERT_EQ(catalogue.size(), c.want.size());
    for (const auto& [key, t] : c.want) {
      const Translation* got = catalogue.Find(key);
      ASSERT_NE(got, nullptr) << key;
      EXPECT_EQ(got->english, t.english);
      EXPECT_EQ(got->armenian, t.armenian);
    }
  }
}

// A lookup matches only the exact bytes of a key, so dropping the trailing blank or lowering the
// first letter finds nothing.
TEST(LocalizeCatalogueParse, KeysCompareByteForByte) {
  Catalogue catalogue = Catalogue::Parse("Ошибка: |Error: |Սխալ՝ \n");
  EXPECT_NE(catalogue.Find("Ошибка: "), nullptr);
  EXPECT_EQ(catalogue.Find("Ошибка:"), nullptr);
  EXPECT_EQ(catalogue.Find("ошибка: "), nullptr);
}

TEST(LocalizeShippedCatalogue, HasEveryEntryWithEnglishAndArmenian) {
  const Catalogue& catalogue = Shipped();
  // The count is fixed here, so adding or removing a shipped entry means changing this number too.
  EXPECT_EQ(catalogue.size(), 160u);
  for (const auto& [key, t] : catalogue.entries()) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(t.english.empty());
    EXPECT_FALSE(t.armenian.empty());
    EXPECT_NE(t.armenian, t.english);
  }
}

// The window fills the translated text with the values meant for the key, so every translation
// must carry the same placeholders in the same order, and the blanks around a key (which glue it
// to the text beside it) must be kept.
TEST(LocalizeShippedCatalogue, TranslationsKeepPlaceholdersAndEdgeBlanks) {
  // Matches '%' followed by any flags, width or precision made of '-', '.' and digits, then one
  // lowercase letter, so both "%d" and "%.1f" are found.
  const std::regex placeholder("%[-.0-9]*[a-z]");
  auto placeholders = [&](const std::string& s) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder);
         it != std::sregex_iterator(); ++it)
      out.push_back(it->str());
    return out;
  };
  for (const auto& [key, t] : Shipped().entries()) {
    SCOPED_TRACE(key);
    // The lists are compared whole, so a translation that reorders, drops or adds a placeholder
    // fails.
    EXPECT_EQ(placeholders(t.english), placeholders(key));
    EXPECT_EQ(placeholders(t.armenian), placeholders(key));
    for (const std::string* text : {&t.english, &t.armenian}) {
      // Only whether each edge is a blank is compared, not how many blanks there are.
      EXPECT_EQ(text->starts_with(' '), key.starts_with(' '));
      EXPECT_EQ(text->ends_with(' '), key.ends_with(' '));
    }
  }
}

TEST(LocalizeShippedCatalogue, EnglishTextsAsGiven) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Система", "System"},
      {"Ошибка: ", "Error: "},
      {"  [владелец]", "  [owner]"},
      {"%dмс", "%dms"},
      {"Сети: %d   ↑ %.1f КБ   ↓ %.1f КБ", "Networks: %d   ↑ %.1f KB   ↓ %.1f KB"},
      {"Переподключение через %d сек…", "Reconnecting in %d seconds…"},
      {"Служба Velmor не запущена. Переустановите клиент или запустите службу VelmorClient.",
       "Velmor service is not running. Reinstall the client or start the VelmorClient service."},
      {"Не удалось сохранить изменения: ", "Could not save changes: "},
      {"Порт сервера должен быть числом от 1 до 65535",
       "Server port must be a number from 1 to 65535"},
  };
  // Each listed key must exist in the shipped catalogue before its English text is compared.
  for (const auto& [key, english] : cases) {
    const Translation* t = Shipped().Find(key);
    ASSERT_NE(t, nullptr) << key;
    EXPECT_EQ(t->english, english);
  }
}

}  // namespace
}  // namespace velmor::localize
