/*
 * Checks the field-list JSON codec: each record type names its fields in a json_fields overload
 * that returns a tuple of json::field entries, Encode writes them in that order, and Decode maps
 * keys back onto them. Encoding writes empty byte strings, lists and optionals as null, leaves out
 * empty kOmitEmpty fields, and sends bytes as base64. Decoding matches keys regardless of case but
 * prefers an exact match, skips unknown keys, checks types and integer ranges, and refuses
 * trailing data. DecodeFirst instead reads only the first value, within a byte limit.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

struct Inner {
  std::string Name;
  bool On = false;
};
// The std::type_identity tag picks the overload for Inner without needing an Inner value.
constexpr auto json_fields(std::type_identity<Inner>) {
  return std::tuple{json::field("Name", &Inner::Name), json::field("On", &Inner::On)};
}

// Two fields whose names differ only in case, to show that an exact key match wins.
struct Pair {
  std::string id, ID;
};
constexpr auto json_fields(std::type_identity<Pair>) {
  return std::tuple{json::field("id", &Pair::id), json::field("ID", &Pair::ID)};
}

struct Sample {
  std::string Text;
  std::int64_t Count = 0;
  std::uint64_t Seq = 0;
  bool Flag = false;
  Bytes Data;
  std::vector<std::string> List;
  std::optional<Inner> Maybe;
  std::optional<std::int64_t> LatencyMS;
  std::vector<Inner> Items;
  Bytes Omitted;
  std::optional<Inner> OmittedRecord;
  bool OmittedFlag = false;
};
constexpr auto json_fields(std::type_identity<Sample>) {
  using json::field;
  using json::kOmitEmpty;
  return std::tuple{field("Text", &Sample::Text),
                    field("Count", &Sample::Count),
                    field("Seq", &Sample::Seq),
                    field("Flag", &Sample::Flag),
                    field("Data", &Sample::Data),
                    field("List", &Sample::List),
                    field("Maybe", &Sample::Maybe),
                    field("LatencyMS", &Sample::LatencyMS),
                    field("Items", &Sample::Items),
                    field("Omitted", &Sample::Omitted, kOmitEmpty),
                    field("OmittedRecord", &Sample::OmittedRecord, kOmitEmpty),
                    field("OmittedFlag", &Sample::OmittedFlag, kOmitEmpty)};
}

TEST(JsonEncode, EmptyValuesAreNullOrLeftOut) {
  // The three kOmitEmpty fields are left out entirely, scalars are written as their zero values,
  // and the empty byte string, list, optionals and array are written as null.
  EXPECT_EQ(json::Encode(Sample{}),
            R"({"Text":"","Count":0,"Seq":0,"Flag":false,"Data":null,"List":null,)"
            R"("Maybe":null,"LatencyMS":null,"Items":null})");
}

TEST(JsonEncode, FieldOrderBase64AndNesting) {
  Sample s;
  s.Text = "a";
  s.Count = -5;
  // The largest uint64 must come out as exact digits.
  s.Seq = 18446744073709551615ULL;
  s.Flag = true;
  // These two bytes encode to "+/8=", which uses both the '+' and '/' symbols of standard base64;
  // Omitted's single byte 1 gives "AQ==", and OmittedRecord stays empty, so it is left out.
  s.Data = {0xfb, 0xff};
  s.List = {"x", "y"};
  s.Maybe = Inner{"in", true};
  s.LatencyMS = 12;
  s.Items = {Inner{"i", false}};
  s.Omitted = {1};
  s.OmittedFlag = true;
  EXPECT_EQ(json::Encode(s),
            R"({"Text":"a","Count":-5,"Seq":18446744073709551615,"Flag":true,"Data":"+/8=",)"
            R"("List":["x","y"],"Maybe":{"Name":"in","On":true},"LatencyMS":12,)"
            R"("Items":[{"Name":"i","On":false}],"Omitted":"AQ==","OmittedFlag":true})");
}

TEST(JsonEncode, EscapesHtmlSeparatorsControlsAndBadUtf8) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"<a&b>", R"("\u003ca\u0026b\u003e")"},
           {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
           {"q\"b\\", R"("q\"b\\")"},
           {"\n\r\t\x01", R"("\n\r\t\u0001")"},
           {"Выключено", "\"Выключено\""},
           {"bad\xff", R"("bad\ufffd")"},
       }) {
    EXPECT_EQ(json::Encode(c.in), c.out);
  }
}

TEST(JsonEncode, IndentedByTwoSpaces) {
  Inner in{"n", true};
  // Each level of nesting indents two more spaces, with ": " after each key.
  EXPECT_EQ(json::EncodeIndented(in), "{\n  \"Name\": \"n\",\n  \"On\": true\n}");
  Sample s;
  s.List = {"x"};
  s.Items = {Inner{}};
  std::string text = json::EncodeIndented(s);
  EXPECT_NE(text.find("\n  \"List\": [\n    \"x\"\n  ],\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "\n  \"Items\": [\n    {\n      \"Name\": \"\",\n      \"On\": false\n    }\n  ]\n}"),
      std::string::npos)
      << text;
}

TEST(JsonDecode, KeysMatchWithoutCaseExactFirstAndUnknownIgnored) {
  Sample s;
  // "text", "COUNT" and "flag" reach their fields by a case-blind match, and "Unknown" with its
  // nested value is skipped.
  ASSERT_FALSE(json::Decode(R"({"text":"lower","COUNT":3,"Unknown":{"x":[1]},"flag":true})", s));
  EXPECT_EQ(s.Text, "lower");
  EXPECT_EQ(s.Count, 3);
  EXPECT_TRUE(s.Flag);
  // Keys are taken in input order, so of two spellings of one field the later one wins.
  ASSERT_FALSE(json::Decode(R"({"Text":"first","text":"second"})", s));
  EXPECT_EQ(s.Text, "second");
  // A key that matches one field exactly never lands in another field that differs by case.
  Pair p;
  // Each of "ID" and "id" has an exact field, so each key goes to its own field.
  ASSERT_FALSE(json::Decode(R"({"ID":"upper","id":"lower"})", p));
  EXPECT_EQ(p.ID, "upper");
  EXPECT_EQ(p.id, "lower");
}

TEST(JsonDecode, MissingKeysAndNullLeaveScalarsAsTheyWere) {
  Sample s;
  s.Text = "kept";
  s.Count = 9;
  s.Data = {1, 2};
  s.Maybe = Inner{"m", true};
  // A null Text and an absent Count keep their values, a null Data clears it, and an object
  // decodes into the Inner already present, so Name stays "m" while On becomes false.
  ASSERT_FALSE(json::Decode(R"({"Text":null,"Data":null,"Maybe":{"On":false}})", s));
  EXPECT_EQ(s.Text, "kept");
  EXPECT_EQ(s.Count, 9);
  EXPECT_TRUE(s.Data.empty()) << "null clears a byte string";
  ASSERT_TRUE(s.Maybe);
  EXPECT_EQ(s.Maybe->Name, "m") << "an object decodes into the record already there";
  EXPECT_FALSE(s.Maybe->On);
}

TEST(JsonDecode, RoundTripsEverything) {
  Sample s;
  s.Text = "<&>\u2028";
  s.Seq = 1ULL << 63;
  s.Data = {0, 1, 2, 3, 4};
  s.List = {"a"};
  // A present zero must come back present, not as an empty optional.
  s.LatencyMS = 0;
  s.Items = {Inner{"a", true}, Inner{"b", false}};
  Sample back;
  ASSERT_FALSE(json::Decode(json::Encode(s), back));
  // Comparing the two encodings compares every field at once.
  EXPECT_EQ(json::Encode(back), json::Encode(s));
  ASSERT_TRUE(back.LatencyMS);
  EXPECT_EQ(*back.LatencyMS, 0);
}

TEST(JsonDecode, RefusesWrongTypes) {
  struct Case {
    std::string input, error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"Count":"3"})", "json: cannot unmarshal string into field Count of type int"},
           {R"({"Count":1.5})", "json: cannot unmarshal number 1.5 into field Count of type int"},
           {R"({"Seq":-1})", "json: cannot unmarshal number -1 into field Seq of type uint"},
           {R"({"Flag":1})", "json: cannot unmarshal number 1 into field Flag of type bool"},
           {R"({"List":"x"})", "json: cannot unmarshal string into field List of type array"},
           {R"({"Maybe":{"On":"yes"}})",
            "json: cannot unmarshal string into field Maybe.On of type bool"},
           {R"({"Data":"***"})", "illegal base64 data at input byte 0"},
           {R"([1])", "json: cannot unmarshal array into value of type object"},
       }) {
    Sample s;
    Error e = json::Decode(c.input, s);
    ASSERT_TRUE(e) << c.input;
    EXPECT_EQ(e.text(), c.error) << c.input;
  }
}

TEST(JsonDecode, IntegerRangeIsChecked) {
  std::int32_t v = 0;
  // The int32 maximum passes and one more is refused; for uint16, 65536 is refused, and so is a
  // number too big for 64 bits.
  EXPECT_FALSE(json::Decode("2147483647", v));
  EXPECT_TRUE(json::Decode("2147483648", v));
  std::uint16_t p = 0;
  EXPECT_TRUE(json::Decode("65536", p));
  EXPECT_TRUE(json::Decode("18446744073709551616", p));
}

TEST(JsonDecode, StrictDecodeRefusesTrailingData) {
  Inner in;
  // Two values in a row fail and empty input fails, while whitespace around a single value is
  // fine.
  EXPECT_TRUE(json::Decode(R"({"Name":"a"} {"Name":"b"})", in));
  EXPECT_TRUE(json::Decode("", in));
  EXPECT_FALSE(json::Decode("  {\"Name\":\"a\"}\n", in));
}

TEST(JsonDecodeFirst, ReadsOnlyTheFirstValueWithinTheLimit) {
  Inner in;
  ASSERT_FALSE(json::DecodeFirst(R"({"Name":"a"} trailing junk)", in));
  EXPECT_EQ(in.Name, "a");
  // Empty input gives ErrEOF, which is distinct from a syntax error.
  EXPECT_TRUE(json::DecodeFirst("", in).is(ErrEOF()));
  std::string big = R"({"Name":")" + std::string(100, 'x') + R"("})";
  // A limit equal to the length decodes; one byte less cuts off the closing brace, and the failure
  // text includes "json:".
  EXPECT_FALSE(json::DecodeFirst(big, in, big.size()));
  Error cut = json::DecodeFirst(big, in, big.size() - 1);
  ASSERT_TRUE(cut);
  EXPECT_NE(cut.text().find("json:"), std::string::npos) << cut.text();
}

// What the first-value parse makes of a body: the first value's Name, or that it failed.
struct FirstValueCase {
  std::string body;
  std::size_t limit;
  bool ok;
  std::string name;
};

TEST(JsonDecodeFirst, TableOfBodiesAndLimits) {
  const std::string value = R"({"Name":"a"})";
  // A second value, blank lines, leading whitespace and junk after the first value are all
  // ignored; a limit that cuts the value, an unfinished object, the bad literal "nul", a missing
  // comma and a leading 0xff byte all fail and leave Name empty.
  const std::vector<FirstValueCase> cases = {
      {value, value.size(), true, "a"},
      {value + R"({"Name":"b"})", 1u << 20, true, "a"},
      {value + "\n\n", value.size(), true, "a"},
      {"  \r\n\t" + value, 1u << 20, true, "a"},
      {value + "}}}garbage", 1u << 20, true, "a"},
      {value, value.size() - 1, false, ""},
      {R"({"Name":"a",)", 1u << 20, false, ""},
      {R"({"Name":)", 1u << 20, false, ""},
      {"nul", 1u << 20, false, ""},
      {R"({"Name":"a" "On":true})", 1u << 20, false, ""},
      {"\xff" + value, 1u << 20, false, ""},
  };
  for (const auto& c : cases) {
    Inner in;
    Error err = json::DecodeFirst(c.body, in, c.limit);
    EXPECT_EQ(!err, c.ok) << c.body << " limit " << c.limit << ": " << err.text();
    EXPECT_EQ(in.Name, c.name) << c.body;
    if (err) {
      // Every failure text begins with "json: ".
      EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
    }
  }
}

TEST(JsonDecodeFirst, ANumberEndingAtTheLimitIsWhole) {
  std::int64_t n = 0;
  EXPECT_FALSE(json::DecodeFirst("12345", n, 5));
  EXPECT_EQ(n, 12345);
  // Through a limit of 3 the reader sees "123", itself a whole number, so the decode succeeds with
  // 123.
  EXPECT_FALSE(json::DecodeFirst("12345", n, 3));
  EXPECT_EQ(n, 123);  // what a reader through a byte limit sees is a shorter number
}

TEST(JsonDecodeFirst, ReadsABodyOfManyMebibytes) {
  // 200000 records of a 60-character name each encode to more than 12 MiB, as the assert below
  // checks; the last name is changed so the final record can be told apart.
  std::vector<Inner> items(200000, Inner{std::string(60, 'n'), true});
  items.back().Name = "last";
  std::string body = json::Encode(items);
  ASSERT_GT(body.size(), 12u << 20);
  std::vector<Inner> back;
  // The limit covers the body plus the 9 bytes of " trailing", so the whole first value fits; a
  // limit of body.size() - 1 cuts off the closing bracket and fails.
  ASSERT_FALSE(json::DecodeFirst(body + " trailing", back, body.size() + 9));
  ASSERT_EQ(back.size(), items.size());
  EXPECT_EQ(back.back().Name, "last");
  EXPECT_TRUE(json::DecodeFirst(body, back, body.size() - 1));
}

}  // namespace
}  // namespace velmor::core
