/*
 * Drives Answer end to end with DNS messages built byte by byte. query() assembles a request with
 * an optional OPT record padded to a chosen total size, Answer replies within a byte limit, and
 * read() pulls back the header bits, counts, echoed question and single answer record for
 * comparison. The table test passes the query's own size as the limit, so padding decides whether
 * an answer fits or comes back truncated. Other tests lift the limit to the TCP size, feed broken
 * messages that must get nothing or a bare header, and check WireName's length and label rules.
 */
#include "names/responder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "names/dns_message.h"
#include "sample_members.h"

namespace velmor::names {
namespace {

constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kEdnsPadding = 12;

// Shape of a test query. The defaults give an A query in class IN with the recursion-desired flag
// (0x0100), EDNS version 0 and no padding.
struct QueryShape {
  std::uint16_t type = kTypeA;
  bool edns = true;
  std::size_t padTo = 0;  // EDNS padding up to this many bytes in all
  std::uint16_t flags = 0x0100;
  std::uint16_t klass = kClassIN;
  std::uint8_t ednsVersion = 0;
};

// Builds a request with ID 0x1234 and one question; ARCOUNT is 1 exactly when an OPT record
// follows. WireName is dereferenced unchecked, so every name passed here must be valid.
core::Bytes query(const std::string& name, QueryShape shape = {}) {
  core::Bytes m = {0x12,
                   0x34,
                   static_cast<std::uint8_t>(shape.flags >> 8),
                   static_cast<std::uint8_t>(shape.flags),
                   0,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   static_cast<std::uint8_t>(shape.edns ? 1 : 0)};
  const auto wire = WireName(name);
  m.insert(m.end(), wire->begin(), wire->end());
  m.insert(m.end(),
           {static_cast<std::uint8_t>(shape.type >> 8), static_cast<std::uint8_t>(shape.type),
            static_cast<std::uint8_t>(shape.klass >> 8), static_cast<std::uint8_t>(shape.klass)});
  // OPT record: root owner, type OPT, the class field holding the advertised UDP payload size,
  // then extended rcode 0, the version and zero flags.
  if (shape.edns) {
    m.insert(m.end(), {0, 0, kTypeOPT, 0x04, 0xd0, 0, shape.ednsVersion, 0, 0});
    std::size_t optionBytes = 0;
    // Size once RDLENGTH and a padding option header are added; the padding fills the rest so the
    // whole message is exactly padTo bytes. For pc-b.velmor: 12 header + 17 question + 9 OPT = 38,
    // so this is 44, and padTo 256 gives 216 option bytes, 212 of them zeros, 256 in all. A padTo
    // of 44 or less adds no option.
    const std::size_t withEmptyOption = m.size() + 2 + 4;
    if (shape.padTo > withEmptyOption) optionBytes = 4 + shape.padTo - withEmptyOption;
    m.push_back(static_cast<std::uint8_t>(optionBytes >> 8));
    m.push_back(static_cast<std::uint8_t>(optionBytes));
    if (optionBytes) {
      const std::size_t pad = optionBytes - 4;
      m.insert(m.end(), {0, kEdnsPadding, static_cast<std::uint8_t>(pad >> 8),
                         static_cast<std::uint8_t>(pad)});
      m.insert(m.end(), pad, 0);
    }
  }
  return m;
}

// What an answer says, read back field by field.
struct Read {
  // -1 marks a message too short for a header; every other field then keeps its default.
  int rcode = -1;
  bool aa = false, tc = false, qr = false;
  int answers = 0, authorities = 0, additionals = 0;
  core::Bytes question;
  std::uint16_t answerType = 0;
  std::uint32_t answerTtl = 0;
  core::Bytes answerData;
  // Upper eight bits of the extended rcode, taken from the OPT record's TTL.
  int extendedRcode = 0;
};

// The answer is parsed only when there is exactly one, and it is assumed to follow the question
// directly.
Read read(const core::Bytes& m, std::size_t questionBytes) {
  Read r;
  if (m.size() < kHeaderBytes) return r;
  r.qr = m[2] & 0x80;
  r.aa = m[2] & 0x04;
  r.tc = m[2] & 0x02;
  r.rcode = m[3] & 0x0F;
  r.answers = core::get_be16(&m[6]);
  r.authorities = core::get_be16(&m[8]);
  r.additionals = core::get_be16(&m[10]);
  std::size_t at = kHeaderBytes;
  if (core::get_be16(&m[4]) == 1) {
    r.question.assign(m.begin() + at, m.begin() + at + questionBytes);
    at += questionBytes;
  }
  if (r.answers == 1) {
    EXPECT_EQ(core::get_be16(&m[at]), 0xC00C);  // the owner points at the question
    // Type sits right after the 2-byte pointer, TTL after type and class, RDLENGTH after the
    // 4-byte TTL, and RDATA at offset 12.
    r.answerType = core::get_be16(&m[at + 2]);
    r.answerTtl = core::get_be32(&m[at + 6]);
    const std::size_t length = core::get_be16(&m[at + 10]);
    r.answerData.assign(m.begin() + at + 12, m.begin() + at + 12 + length);
  }
  // The single additional record is taken to be an OPT with empty RDATA at the very end, so the
  // extended rcode byte is six from the end: four TTL bytes, then two of RDLENGTH.
  if (r.additionals == 1) r.extendedRcode = m[m.size() - 6];
  return r;
}

// Wire form of the name plus two bytes of type and two of class; for pc-b.velmor that is 13 + 4 =
// 17.
std::size_t questionBytes(const std::string& name) { return WireName(name)->size() + 4; }

// Members c and d share the name "twin", so that name belongs to neither.
Zone sample() {
  using testing::member;
  const auto self = member("a", "Alpha", "10.204.0.1");
  return Zone::Build(self, {testing::network("lab", {member("b", "PC B", "10.204.0.2"),
                                                     member("c", "twin", "10.204.0.3"),
                                                     member("d", "twin", "10.204.0.4")})});
}

struct AnswerCase {
  std::string what, name;
  QueryShape shape;
  int rcode;
  bool aa, tc;
  int answers, authorities;
  std::uint16_t answerType = 0;
  core::Bytes answerData = {};
};

TEST(Answer, Table) {
  const Zone zone = sample();
  const core::Bytes pcb = {10, 204, 0, 2};
  const core::Bytes pointer = *WireName("pc-b.lab.velmor");
  const AnswerCase cases[] = {
      {"padded A query", "pc-b.velmor", {.padTo = 256}, 0, true, false, 1, 0, kTypeA, pcb},
      {"name in any case", "PC-b.VelMor", {.padTo = 256}, 0, true, false, 1, 0, kTypeA, pcb},
      {"qualified name", "pc-b.lab.velmor", {.padTo = 256}, 0, true, false, 1, 0, kTypeA, pcb},
      {"ANY is A here",
       "pc-b.velmor",
       {.type = kTypeANY, .padTo = 256},
       0,
       true,
       false,
       1,
       0,
       kTypeA,
       pcb},
      {"unpadded A query is truncated", "pc-b.velmor", {}, 0, true, true, 0, 0},
      {"A query without EDNS is truncated", "pc-b.velmor", {.edns = false}, 0, true, true, 0, 0},
      {"AAAA of a member: no data",
       "pc-b.velmor",
       {.type = kTypeAAAA, .padTo = 256},
       0,
       true,
       false,
       0,
       1},
      {"unknown name", "nobody.velmor", {.padTo = 256}, 3, true, false, 0, 1},
      {"shared name answers neither", "twin.velmor", {.padTo = 256}, 3, true, false, 0, 1},
      {"network branch", "lab.velmor", {.padTo = 256}, 0, true, false, 0, 1},
      {"SOA of the zone",
       "velmor",
       {.type = kTypeSOA, .padTo = 256},
       0,
       true,
       false,
       1,
       0,
       kTypeSOA,
       {}},
      {"reverse",
       "2.0.204.10.in-addr.arpa",
       {.type = kTypePTR, .padTo = 256},
       0,
       true,
       false,
       1,
       0,
       kTypePTR,
       pointer},
      {"reverse unknown",
       "9.0.204.10.in-addr.arpa",
       {.type = kTypePTR, .padTo = 256},
       3,
       true,
       false,
       0,
       1},
      {"another zone", "example.com", {.padTo = 256}, 5, false, false, 0, 0},
      {"another reverse zone",
       "1.1.168.192.in-addr.arpa",
       {.type = kTypePTR, .padTo = 256},
       5,
       false,
       false,
       0,
       0},
      {"the root", "", {.type = kTypeNS, .padTo = 256}, 5, false, false, 0, 0},
      {"another class", "pc-b.velmor", {.padTo = 256, .klass = 3}, 5, false, false, 0, 0},
      {"notify is not a query",
       "pc-b.velmor",
       {.padTo = 256, .flags = 0x2000},
       4,
       false,
       false,
       0,
       0},
      {"EDNS version 1", "pc-b.velmor", {.padTo = 256, .ednsVersion = 1}, 0, false, false, 0, 0},
  };
  // The limit is the query's own size, so a reply is never longer than the question asked. An
  // unpadded EDNS query for pc-b.velmor is 40 bytes, and the A record would need 16 more, hence
  // the truncated cases; padded to 256 bytes the record fits.
  for (const auto& c : cases) {
    const core::Bytes q = query(c.name, c.shape);
    const core::Bytes got = Answer(zone, q, q.size());
    ASSERT_FALSE(got.empty()) << c.what;
    EXPECT_LE(got.size(), q.size()) << c.what;
    // The notify case reads no question, since what its reply echoes is not checked.
    const Read r = read(got, c.shape.flags == 0x2000 ? 0 : questionBytes(c.name));
    EXPECT_TRUE(r.qr) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.aa, c.aa) << c.what;
    EXPECT_EQ(r.tc, c.tc) << c.what;
    EXPECT_EQ(r.answers, c.answers) << c.what;
    EXPECT_EQ(r.authorities, c.authorities) << c.what;
    EXPECT_EQ(r.answerType, c.answerType) << c.what;
    // Only the SOA record's type is compared, not its data.
    if (c.answerType != kTypeSOA) {
      EXPECT_EQ(r.answerData, c.answerData) << c.what;
    }
    if (c.answers) {
      EXPECT_EQ(r.answerTtl, kAnswerTtl.count()) << c.what;
    }
    if (c.shape.flags != 0x2000) {
      // Compared byte for byte, so the mixed-case query must keep its case in the reply.
      EXPECT_EQ(r.question, core::Bytes(q.begin() + kHeaderBytes,
                                        q.begin() + kHeaderBytes + questionBytes(c.name)))
          << c.what << ": the question comes back as it was asked";
    }
    // BADVERS is 16: its upper eight bits, 1, go in the OPT record, while the header rcode keeps
    // the low four bits, 0, as the table expects.
    if (c.shape.ednsVersion == 1) {
      EXPECT_EQ(r.extendedRcode, 1) << c.what;  // BADVERS
    }
  }
}

// Over TCP the limit is the message size, so the truncated answers come whole.
TEST(Answer, TcpCarriesWhatUdpTruncates) {
  const Zone zone = sample();
  // Over UDP this unpadded query without EDNS gets a truncated reply, as in the table.
  const core::Bytes q = query("pc-b.velmor", {.edns = false});
  const Read r = read(Answer(zone, q, kTcpMessageBytes), questionBytes("pc-b.velmor"));
  EXPECT_FALSE(r.tc);
  EXPECT_EQ(r.answerData, (core::Bytes{10, 204, 0, 2}));
}

// Messages that get no answer, or only the header back: a reply is never longer than what came.
TEST(Answer, MalformedMessages) {
  const Zone zone = sample();
  const core::Bytes good = query("pc-b.velmor", {.edns = false});
  // Copies the good query with one byte replaced: byte 2 holds the QR bit, and bytes 5, 7 and 11
  // are the low bytes of the question, answer and additional counts.
  auto with = [&](std::size_t at, std::uint8_t value) {
    core::Bytes m = good;
    m[at] = value;
    return m;
  };
  core::Bytes trailing = good;
  trailing.push_back(0);
  // The question's owner is a compression pointer to offset 12 instead of a literal name.
  core::Bytes pointer = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  core::Bytes overlong = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Five 63-byte labels make 5 × 64 + 1 = 321 wire bytes, over the 255 limit. The tail adds the
  // root byte, type A and class IN.
  for (int i = 0; i < 5; ++i) {
    overlong.push_back(63);
    overlong.insert(overlong.end(), 63, 'a');
  }
  overlong.insert(overlong.end(), {0, 0, 1, 0, 1});
  // A single three-byte label whose middle byte is a dot.
  core::Bytes dotted = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1};
  // Drops the last three bytes, leaving the question incomplete.
  core::Bytes cutShort(good.begin(), good.end() - 3);
  const struct {
    std::string what;
    core::Bytes message;
    int rcode;  // -1: nothing at all
  } cases[] = {
      {"empty", {}, -1},
      {"shorter than a header", core::Bytes(good.begin(), good.begin() + 11), -1},
      {"an answer", with(2, 0x81), -1},
      {"two questions", with(5, 2), 1},
      {"no question", with(5, 0), 1},
      {"an answer record in a query", with(7, 1), 1},
      {"additional record that is no OPT", with(11, 1), 1},
      {"trailing bytes", trailing, 1},
      {"name cut short", cutShort, 1},
      {"compressed question", pointer, 1},
      {"name over 255 bytes", overlong, 1},
      {"dot inside a label", dotted, 1},
  };
  for (const auto& c : cases) {
    const core::Bytes got = Answer(zone, c.message, c.message.size());
    // Replies, and messages too short for a header, get no reply at all.
    if (c.rcode < 0) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    // Every error reply is the bare header, with the request's ID and the given rcode (FORMERR,
    // 1).
    ASSERT_EQ(got.size(), kHeaderBytes) << c.what;
    EXPECT_EQ(got[3] & 0x0F, c.rcode) << c.what;
    EXPECT_EQ(core::get_be16(&got[0]), 0x1234) << c.what;
  }
}

TEST(WireName, Limits) {
  EXPECT_EQ(*WireName("a.bc"), (core::Bytes{1, 'a', 2, 'b', 'c', 0}));
  EXPECT_EQ(*WireName("a.bc."), (core::Bytes{1, 'a', 2, 'b', 'c', 0}));
  // The empty name is the root byte alone.
  EXPECT_EQ(*WireName(""), (core::Bytes{0}));
  EXPECT_FALSE(WireName("a..b"));
  // A 64-byte label is one over the limit.
  EXPECT_FALSE(WireName(std::string(64, 'x') + ".velmor"));
  // 253 bytes of text is the longest name: 255 in wire form.
  std::string longest;
  while (longest.size() < 253) longest += (longest.empty() ? "" : ".") + std::string(1, 'x');
  // The loop builds 127 single-x labels and 126 dots, and the wire form is 127 × 2 + 1 = 255
  // bytes. One more x makes 254 text and 256 wire bytes, which is rejected.
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(WireName(longest));
  EXPECT_FALSE(WireName(longest + "x"));
}

}  // namespace
}  // namespace velmor::names
