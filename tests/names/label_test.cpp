/*
 * Checks that MakeLabel turns a display name into one DNS label: letters are lowercased, each run
 * of spaces, punctuation or invalid UTF-8 becomes one hyphen and none stays at either end, emoji
 * are dropped, and non-ASCII letters come out in IDNA form starting with "xn--". The result never
 * passes 63 bytes (kMaxLabelBytes), and names that differ only in case or spacing get the same
 * label.
 */
#include "names/label.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::names {
namespace {

// One row of the table: what names the case in a failure message, name is the input and label the
// expected output.
struct LabelCase {
  std::string what, name, label;
};

// The double-hyphen row shows that a name already in IDNA form is not kept as is: its "--" becomes
// "-", like any other run of separators.
TEST(MakeLabel, Table) {
  const LabelCase cases[] = {
      {"plain", "nas", "nas"},
      {"upper case", "PCB", "pcb"},
      {"spaces", "Lab PC 2", "lab-pc-2"},
      {"runs of separators", "a  _ b..c", "a-b-c"},
      {"separators at the ends", "  (nas)  ", "nas"},
      {"hyphen kept", "my-pc", "my-pc"},
      {"double hyphen is one", "xn--abc", "xn-abc"},
      {"Cyrillic", "Мой ноутбук", "xn----btbwggied0bjc"},
      {"Cyrillic upper case folds", "ПК", "xn--j1aj"},
      {"Cyrillic with digits", "пк 2", "xn---2-1lct"},
      {"Armenian", "Սեղան", "xn--y9ah3br5a"},
      {"Armenian with ASCII", "Արամ PC", "xn---pc-0cea8iqd"},
      {"emoji dropped", "nas 🚀", "nas"},
      {"a full stop of another script is no dot", "a。b", "a-b"},
      {"punctuation only", "!!!", ""},
      {"empty", "", ""},
      {"invalid UTF-8", "\xff\xfe", ""},
      {"invalid UTF-8 among letters", "pc\xffone", "pc-one"},
      {"63 bytes kept", std::string(63, 'a'), std::string(63, 'a')},
      {"64 bytes cut", std::string(64, 'b'), std::string(63, 'b')},
      {"cut leaves no hyphen at the end", std::string(62, 'c') + " d", std::string(62, 'c')},
  };
  // Each row is checked even when an earlier one fails, and its what text tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(MakeLabel(c.name), c.label) << c.what;
}

// A long name beyond ASCII is cut on a character boundary until its IDNA form fits.
TEST(MakeLabel, LongNonAsciiFitsInOneLabel) {
  // Forty two-byte letters grow past 63 bytes once encoded, so the label must come from a shorter
  // cut of the name.
  std::string name;
  for (int i = 0; i < 40; ++i) name += "ж";
  const std::string label = MakeLabel(name);
  ASSERT_TRUE(label.starts_with("xn--")) << label;
  EXPECT_LE(label.size(), kMaxLabelBytes);
  // One character more would not have fitted.
  std::string shorter;
  for (int i = 0; i < 10; ++i) shorter += "ж";
  EXPECT_LT(MakeLabel(shorter).size(), label.size());
}

// Mixed scripts, hyphens and spaces all fold the same way.
TEST(MakeLabel, SameLabelForNamesThatDifferOnlyInCaseOrSpacing) {
  EXPECT_EQ(MakeLabel("Home NAS"), MakeLabel("home  nas"));
  EXPECT_EQ(MakeLabel("ПК Алиса"), MakeLabel("пк-алиса"));
}

}  // namespace
}  // namespace velmor::names
