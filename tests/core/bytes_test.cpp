#include "core/bytes.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesBothCases) {
  Bytes b{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(b), "00abff10");
  EXPECT_EQ(*hex_decode("00ABff10"), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(as_text(*back), c.plain);
  }
}

TEST(Base64, RefusesMalformedInput) {
  struct Case {
    std::string input, error;
  };
  for (const auto& c : std::vector<Case>{
           {"Zg", "illegal base64 data at input byte 2"},
           {"Zg=", "illegal base64 data at input byte 2"},
           {"Z===", "illegal base64 data at input byte 1"},
           {"Zm9v!A==", "illegal base64 data at input byte 4"},
           {"Zg==Zg==", "illegal base64 data at input byte 4"},
           {"Zm-v", "illegal base64 data at input byte 2"},
       }) {
    auto r = base64_decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(as_bytes("token"), as_bytes("token")));
  EXPECT_FALSE(constant_time_equal(as_bytes("token"), as_bytes("tokem")));
  EXPECT_FALSE(constant_time_equal(as_bytes("token"), as_bytes("token ")));
}

TEST(BigEndian, RoundTrips) {
  std::uint8_t buf[8];
  put_be64(buf, 0x0102030405060708ULL);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[7], 8);
  EXPECT_EQ(get_be64(buf), 0x0102030405060708ULL);
  put_be16(buf, 0xfffe);
  EXPECT_EQ(get_be16(buf), 0xfffe);
}

}  // namespace
}  // namespace velmor::core
