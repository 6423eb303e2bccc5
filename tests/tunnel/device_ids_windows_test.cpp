// Names and registry values of the adapter as the device setup API and the registry give them.
#include "tunnel/device_ids_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::tunnel {
namespace {

// A text as the registry stores it: UTF-16LE code units.
std::vector<std::uint8_t> utf16(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Hex digits may be either case ("e325"), but the braces are required. data4 keeps the bytes of
// the last two groups in written order, so BFC1 gives BF then C1.
TEST(DeviceIDs, ParsesOnlyBracedGUIDs) {
  auto g = parseGUIDText("{4D36E972-e325-11CE-BFC1-08002BE10318}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data1, 0x4D36E972u);
  EXPECT_EQ(g->data2, 0xE325u);
  EXPECT_EQ(g->data3, 0x11CEu);
  EXPECT_EQ(g->data4,
            (std::array<std::uint8_t, 8>{0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}));

  // These fail for being empty or unbraced, for 11 or 13 digits in the last group, for a misplaced
  // hyphen, for '+' in place of '-', for a non-hex 'G', for parentheses, and for a space in place
  // of a digit.
  const char* bad[] = {"",
                       "4D36E972-E325-11CE-BFC1-08002BE10318",
                       "{4D36E972-E325-11CE-BFC1-08002BE1031}",
                       "{4D36E972-E325-11CE-BFC1-08002BE103189}",
                       "{4D36E972-E325-11CE-BFC108002BE10318-}",
                       "{4D36E972+E325-11CE-BFC1-08002BE10318}",
                       "{4D36E972-E325-11CE-BFC1-08002BE1031G}",
                       "(4D36E972-E325-11CE-BFC1-08002BE10318)",
                       "{ D36E972-E325-11CE-BFC1-08002BE10318}"};
  for (const char* text : bad) EXPECT_FALSE(parseGUIDText(text)) << text;
}

TEST(DeviceIDs, InstanceMustBeARootEnumeratedNetworkDevice) {
  struct Case {
    const char* instance;
    bool ok;
  };
  const Case cases[] = {{"ROOT\\NET\\0000", true},
                        {"root\\net\\0001", true},
                        {"ROOT\\NET\\", true},
                        {"ROOT\\NET", false},
                        {"ROOT\\NETX\\0000", false},
                        {"PCI\\VEN_8086&DEV_100E\\3&1", false},
                        {"", false},
                        {"XROOT\\NET\\0000", false}};
  for (const auto& c : cases) EXPECT_EQ(rootNetInstance(c.instance), c.ok) << c.instance;
}

TEST(DeviceIDs, ComparesWithoutASCIICase) {
  EXPECT_TRUE(equalFoldASCII("{ab-CD}", "{AB-cd}"));
  EXPECT_FALSE(equalFoldASCII("tap0901", "tap0901 "));
  EXPECT_FALSE(equalFoldASCII("tap0901", "tap0902"));
  EXPECT_EQ(tapDevicePath("{4D36E972-E325-11CE-BFC1-08002BE10318}"),
            "\\\\.\\Global\\{4D36E972-E325-11CE-BFC1-08002BE10318}.tap");
}

// registryText decodes UTF-16LE into UTF-8 and stops at the first NUL unit, so a terminator and
// anything after it are dropped. A value with no terminator is taken whole, and an empty value
// gives "".
TEST(DeviceIDs, ReadsRegistryTexts) {
  struct Case {
    std::vector<std::uint8_t> raw;
    std::string want;
  };
  // One lone byte after "abc" makes the length odd; that half code unit is ignored.
  auto odd = utf16(u"abc");
  odd.push_back('d');
  const Case cases[] = {
      {utf16(std::u16string(u"Velmor persistent VPN adapter v1\0", 33)),
       "Velmor persistent VPN adapter v1"},
      {utf16(u"no terminator"), "no terminator"},
      {utf16(std::u16string(u"first\0second\0", 13)), "first"},
      {odd, "abc"},
      {utf16(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(registryText(c.raw), c.want) << c.want;
}

// The list is NUL-separated and ends at an empty entry; each entry is compared whole and without
// ASCII case. So "root\tap0901" and "tap09011" do not match, an unterminated list still has its
// one entry, and anything after the double NUL is outside the list.
TEST(DeviceIDs, FindsAnEntryInATextList) {
  struct Case {
    std::u16string list;
    bool has;
  };
  const Case cases[] = {
      {std::u16string(u"tap0901\0\0", 9), true},
      {std::u16string(u"root\\other\0TAP0901\0\0", 20), true},
      {std::u16string(u"tap0901", 7), true},  // no terminators at all
      {std::u16string(u"root\\tap0901\0\0", 14), false},
      {std::u16string(u"tap09011\0\0", 10), false},
      {std::u16string(u"other\0\0tap0901\0\0", 16), false},  // after the end of the list
      {std::u16string(), false},
  };
  // The list's size is printed on failure to tell the cases apart.
  for (const auto& c : cases)
    EXPECT_EQ(multiTextContains(utf16(c.list), "tap0901"), c.has) << c.list.size();
}

}  // namespace
}  // namespace velmor::tunnel
