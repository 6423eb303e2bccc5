/*
 * Tests the byte helpers: lowercase hex with either-case decoding, standard base64 with padding
 * and exact error offsets, comparison that checks both content and length, and big-endian 16, 32
 * and 64-bit writes and reads. The boundary tests also check that a write touches only the bytes
 * of its own width.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesBothCases) {
  Bytes b{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(b), "00abff10");
  EXPECT_EQ(*hex_decode("00ABff10"), b);
  // An odd length and non-hex digits are both refused.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  };
  // One case per padding length: 1 byte gives two "=", 2 give one, 3 give none, and 4 give two
  // again; the last case exercises "+" and "/".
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
  // Each error names the 0-based offset of the first unacceptable byte: "Zg" fails at 2, where its
  // padding is missing, and "Zg==Zg==" fails at 4, where data follows padding.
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
  // Equal prefixes with different lengths must still compare unequal.
  EXPECT_FALSE(constant_time_equal(as_bytes("token"), as_bytes("token ")));
}

TEST(BigEndian, RoundTrips) {
  std::uint8_t buf[8];
  put_be64(buf, 0x0102030405060708ULL);
  // Most significant byte first: 0x01 lands in buf[0] and 0x08 in buf[7].
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[7], 8);
  EXPECT_EQ(get_be64(buf), 0x0102030405060708ULL);
  put_be16(buf, 0xfffe);
  EXPECT_EQ(get_be16(buf), 0xfffe);
}

// Values at the edges of every byte, written between guard bytes that must stay as they were:
// the field is most significant byte first and exactly as wide as its type.
TEST(BigEndian, SixteenBitsAtTheBoundaries) {
  struct Case {
    std::uint16_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {0x0000, {0x00, 0x00}}, {0x0001, {0x00, 0x01}}, {0x00ff, {0x00, 0xff}},
      {0x0100, {0x01, 0x00}}, {0x7fff, {0x7f, 0xff}}, {0x8000, {0x80, 0x00}},
      {0xfffe, {0xff, 0xfe}}, {0xffff, {0xff, 0xff}}, {0x05b9, {0x05, 0xb9}},
  };
  for (const auto& c : cases) {
    // Guard bytes of 0xAA around a 2-byte slot; the value is written at offset 1.
    Bytes buf(4, 0xAA);
    put_be16(buf.data() + 1, c.value);
    EXPECT_EQ(buf, concat({Bytes{0xAA}, c.wire, Bytes{0xAA}})) << c.value;
    EXPECT_EQ(get_be16(c.wire.data()), c.value) << c.value;
  }
}

TEST(BigEndian, ThirtyTwoBitsAtTheBoundaries) {
  struct Case {
    std::uint32_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {0x00000000, {0x00, 0x00, 0x00, 0x00}}, {0x00000001, {0x00, 0x00, 0x00, 0x01}},
      {0x000000ff, {0x00, 0x00, 0x00, 0xff}}, {0x00000100, {0x00, 0x00, 0x01, 0x00}},
      {0x0000ffff, {0x00, 0x00, 0xff, 0xff}}, {0x00010000, {0x00, 0x01, 0x00, 0x00}},
      {0x00ffffff, {0x00, 0xff, 0xff, 0xff}}, {0x01000000, {0x01, 0x00, 0x00, 0x00}},
      {0x7fffffff, {0x7f, 0xff, 0xff, 0xff}}, {0x80000000, {0x80, 0x00, 0x00, 0x00}},
      {0xfffffffe, {0xff, 0xff, 0xff, 0xfe}}, {0xffffffff, {0xff, 0xff, 0xff, 0xff}},
      {0x0acc0102, {0x0a, 0xcc, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    // One guard byte, four bytes of value and one guard byte; a write that is too wide or
    // misplaced changes a guard.
    Bytes buf(6, 0xAA);
    put_be32(buf.data() + 1, c.value);
    EXPECT_EQ(buf, concat({Bytes{0xAA}, c.wire, Bytes{0xAA}})) << c.value;
    EXPECT_EQ(get_be32(c.wire.data()), c.value) << c.value;
  }
}

}  // namespace
}  // namespace velmor::core
