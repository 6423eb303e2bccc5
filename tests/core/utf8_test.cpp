/*
 * Checks the UTF-8 helpers. DecodeFirstRune and DecodeLastRune must accept the well-formed
 * sequences of the table and reject overlong forms, surrogates, values above U+10FFFF, bad lead
 * bytes, stray continuations and truncations. TrimSpace must strip Unicode white space from both
 * ends and leave ill-formed bytes intact. The decoding cases run as a parameterized suite whose
 * case names become test names.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace velmor::core {
namespace {

// One table row: the text holds a single character, so its first and last character coincide and
// both decoders must report the same code and length.
struct RuneCase {
  const char* name;
  std::string text;
  char32_t code;     // of the first and the only character
  std::size_t size;  // 0: not well-formed
};

class Utf8Test : public ::testing::TestWithParam<RuneCase> {};

// The text alone, then between ASCII neighbours at either end: the first character from the
// front and the last from the back.
TEST_P(Utf8Test, DecodesOnlyWellFormedSequences) {
  const RuneCase& c = GetParam();
  for (const auto& [first, last] :
       {std::pair{DecodeFirstRune(c.text), DecodeLastRune(c.text)},
        std::pair{DecodeFirstRune(c.text + "a"), DecodeLastRune("a" + c.text)}}) {
    // A rejected row must fail in both rounds, so a decoder cannot step over the bad bytes to
    // reach the added 'a' and report that instead.
    if (c.size == 0) {
      EXPECT_FALSE(first) << c.name;
      EXPECT_FALSE(last) << c.name;
      continue;
    }
    // ASSERT ends the test before the optional results below are dereferenced while empty.
    ASSERT_TRUE(first && last) << c.name;
    EXPECT_EQ(first->code, c.code) << c.name;
    EXPECT_EQ(first->size, c.size) << c.name;
    EXPECT_EQ(last->code, c.code) << c.name;
    EXPECT_EQ(last->size, c.size) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(RuneCase{"ASCII", "a", 'a', 1}, RuneCase{"two bytes", "\u00e9", 0xe9, 2},
                      RuneCase{"Cyrillic", "\u0436", 0x436, 2},
                      RuneCase{"Armenian", "\u0561", 0x561, 2},
                      RuneCase{"three bytes", "\u3000", 0x3000, 3},
                      RuneCase{"four bytes", "\U0001F600", 0x1f600, 4},
                      RuneCase{"last code point", "\xf4\x8f\xbf\xbf", 0x10ffff, 4},
                      RuneCase{"overlong space in two", "\xc0\xa0", 0, 0},
                      RuneCase{"overlong in three", "\xe0\x80\xa0", 0, 0},
                      RuneCase{"overlong in four", "\xf0\x80\x80\xa0", 0, 0},
                      RuneCase{"overlong U+3000 in four", "\xf0\x83\x80\x80", 0, 0},
                      RuneCase{"high surrogate", "\xed\xa0\x80", 0, 0},
                      RuneCase{"low surrogate", "\xed\xbf\xbf", 0, 0},
                      RuneCase{"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
                      RuneCase{"lead F8", "\xf8\x88\x80\x80\x80", 0, 0},
                      RuneCase{"stray continuation", "\x80", 0, 0},
                      RuneCase{"truncated", "\xe3\x80", 0, 0},
                      RuneCase{"lead where a continuation belongs", "\xe3\x80\xc0", 0, 0}),
    [](const auto& info) {
      // gtest allows only letters, digits and underscores in parameter names, so "two bytes"
      // becomes two_bytes.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(Utf8TrimSpace, TrimsUnicodeSpacesButNotBytesThatOnlyLookLikeThem) {
  EXPECT_EQ(TrimSpace(" \t\u00a0\u3000 x y\u2028\n"), "x y");
  EXPECT_EQ(TrimSpace("\u200b x"), "\u200b x") << "U+200B is no white space";
  // The sequences named overlong in the table are not white space, so nothing is trimmed and the
  // string comes back unchanged.
  EXPECT_EQ(TrimSpace("\xc0\xa0x\xe0\x80\xa0"), "\xc0\xa0x\xe0\x80\xa0");
  // Input made only of spaces and empty input both give an empty string.
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace velmor::core
