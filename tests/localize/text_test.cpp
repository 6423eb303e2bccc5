/*
 * Tests Text and Translate, which turn a Russian interface string into the chosen language. "ru"
 * returns the string unchanged and any code other than "ru" or "hy" gives English. Known prefixes
 * are translated piece by piece, and numbers in the reconnect and limit messages are carried into
 * the translation.
 */
#include "localize/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::localize {
namespace {

// Reads the expected Armenian from the shipped catalogue, so these cases hold whatever that text
// is; the key must be present there.
std::string hy(std::string_view key) { return Shipped().Find(key)->armenian; }

TEST(LocalizeText, Rules) {
  // A text found nowhere in the catalogue, used to show that an untranslated remainder is kept as
  // written.
  const std::string notKey = "nothing like a key";
  struct Case {
    std::string language, text, want;
  };
  // In the reconnect pattern, the digits after the key's words are filled into the translated key
  // whatever follows them, while missing digits or a twenty-digit number leave the text unchanged.
  // Limit texts likewise need exactly one number.
  const std::vector<Case> cases = {
      // Russian: always unchanged.
      {"ru", "Неверный пароль сети", "Неверный пароль сети"},
      {"ru", notKey, notKey},
      {"ru", "Ошибка: Неверный пароль сети", "Ошибка: Неверный пароль сети"},
      {"ru", "Переподключение через 15 сек…", "Переподключение через 15 сек…"},
      // Keys.
      {"en", "Неверный пароль сети", "Incorrect network password"},
      {"hy", "Неверный пароль сети", hy("Неверный пароль сети")},
      {"en", "  [владелец]", "  [owner]"},
      {"en", "Ошибка: ", "Error: "},
      // Any other code, the empty one included, gives English.
      {"", "Выключено", "Off"},
      {"de", "Выключено", "Off"},
      {"RU", "Выключено", "Off"},
      // Composite prefixes.
      {"en", "Ошибка: Неверный пароль сети", "Error: Incorrect network password"},
      {"hy", "Ошибка: Неверный пароль сети", hy("Ошибка: ") + hy("Неверный пароль сети")},
      {"en", "Ошибка: " + notKey, "Error: " + notKey},
      {"en", "Не удалось сохранить изменения: Ошибка: " + notKey,
       "Could not save changes: Error: " + notKey},
      {"en", "Не удалось сохранить изменения: Некорректный адрес сервера",
       "Could not save changes: Invalid server address"},
      {"en", "Ошибка: Ошибка: Готово", "Error: Error: Done"},
      {"en", "Ошибка:Готово", "Ошибка:Готово"},
      // The reconnect pattern.
      {"en", "Переподключение через 15 сек…", "Reconnecting in 15 seconds…"},
      {"hy", "Переподключение через 15 сек…", FillNumber(hy("Переподключение через %d сек…"), 15)},
      {"en", "Переподключение через 30 секунд", "Reconnecting in 30 seconds…"},
      {"en", "Переподключение через 2", "Reconnecting in 2 seconds…"},
      {"en", "Переподключение через abc сек…", "Переподключение через abc сек…"},
      {"en", "Переподключение через  сек…", "Переподключение через  сек…"},
      {"en", "Переподключение через", "Переподключение через"},
      {"en", "Переподключение через 99999999999999999999 сек…",
       "Переподключение через 99999999999999999999 сек…"},
      {"en", "Ошибка: Переподключение через 4 сек…", "Error: Reconnecting in 4 seconds…"},
      // A limit the server was configured with, in a text whose key names the default limit.
      {"en", "Не более 32 сетей на устройстве", "Maximum 32 networks per device"},
      {"hy", "Не более 32 сетей на устройстве", "Մեկ սարքում առավելագույնը 32 ցանց"},
      {"en", "Ошибка: В сети уже 5 компьютеров", "Error: This network already has 5 computers"},
      {"en", "Не более сетей на устройстве", "Не более сетей на устройстве"},
      {"en", "Не более 3 и 4 сетей на устройстве", "Не более 3 и 4 сетей на устройстве"},
      // A text built by the window that is no key stays as it is.
      {"en", "TCP · P2P: 1 · Internet: 2", "TCP · P2P: 1 · Internet: 2"},
      {"hy", "TCP · P2P: 1 · Internet: 2", "TCP · P2P: 1 · Internet: 2"},
  };
  // Prefixes stack, so "Ошибка: Ошибка: Готово" becomes "Error: Error: Done". A prefix missing its
  // blank, as in "Ошибка:Готово", leaves the text whole.
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.language, c.text), c.want) << c.language << " / " << c.text;
  }
}

TEST(LocalizeText, ReconnectKeyItselfIsAKey) {
  EXPECT_EQ(Text("en", "Переподключение через %d сек…"), "Reconnecting in %d seconds…");
}

// With only the error prefix in the catalogue, the reconnect text stays as given, while the prefix
// is still translated and its unknown remainder is kept.
TEST(LocalizeText, ReconnectNeedsTheKeyInTheCatalogue) {
  Catalogue bare = Catalogue::Parse("Ошибка: |Error: |Սխալ՝ \n");
  EXPECT_EQ(Translate(bare, "en", "Переподключение через 15 сек…"),
            "Переподключение через 15 сек…");
  EXPECT_EQ(Translate(bare, "en", "Ошибка: Готово"), "Error: Готово");
}

// Only the first "%d" is filled, and a template without one comes back unchanged.
TEST(LocalizeFillNumber, ReplacesTheFirstPlaceholder) {
  EXPECT_EQ(FillNumber("%dms", 12), "12ms");
  EXPECT_EQ(FillNumber("no number", 12), "no number");
  EXPECT_EQ(FillNumber("%d and %d", -3), "-3 and %d");
}

}  // namespace
}  // namespace velmor::localize
