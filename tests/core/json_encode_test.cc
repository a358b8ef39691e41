// Encoding records and values in both forms (settings files and bodies),
// and decoding back what was encoded.
#include "core/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_test_records.h"

namespace quenzo::core::json {
namespace {

using codec_test::Proto;
using codec_test::Service;

// Pins the exact text the encoder writes, then reads it back. A table pairs value trees, built by
// ToValue, with the bytes expected from DumpSettings and DumpBody; a second test ties
// EncodeSettings and EncodeBody, which take the record itself, to the same two dumps. The round
// trip encodes records in both forms, decodes each text and encodes the result again, so a loss on
// either side shows as a difference. Times are given as civil fields, nanoseconds and a zone
// offset in seconds.
Time At(std::int64_t year, int month, int day, int h, int m, int s, std::uint32_t ns, std::int32_t offset) {
  return Time::FromCivil(CivilTime{year, month, day, h, m, s, ns}, offset);
}

// Both texts are compared byte for byte, so spacing counts: the settings form indents by two
// spaces and ends without a newline, the body form is compact and ends with one.
struct EncodeCase {
  const char* name;
  Value value;
  const char* settings;
  const char* body;
};

std::vector<EncodeCase> EncodeCases() {
  std::vector<EncodeCase> cases;
  cases.push_back({"member order, omitted comment, escaping", ToValue(Service{"web <a&b>", 8080, false, ""}),
                   "{\n  \"name\": \"web \\u003ca\\u0026b\\u003e\",\n  \"port\": 8080,\n  \"disabled\": false\n}",
                   "{\"name\":\"web \\u003ca\\u0026b\\u003e\",\"port\":8080,\"disabled\":false}\n"});
  cases.push_back({"comment present", ToValue(Service{"dns", 53, true, "x"}),
                   "{\n  \"name\": \"dns\",\n  \"port\": 53,\n  \"disabled\": true,\n  \"comment\": \"x\"\n}",
                   "{\"name\":\"dns\",\"port\":53,\"disabled\":true,\"comment\":\"x\"}\n"});
  // Whole doubles lose the fraction (2.0 gives 2), yet 1e20 keeps an exponent. The float 0.1F must
  // give 0.1, not the longer digits it has once widened to double. The lowest int64 is spelled as
  // a subtraction because 9223372036854775808 does not fit a signed literal.
  cases.push_back({"numbers",
                   ToValue(codec_test::Numbers{2.0, 0.1, -3.0, 1e20, 1.0 / 3, 0.1F, -128, 65535,
                                               18446744073709551615ULL, -9223372036854775807LL - 1}),
                   "{\n  \"whole\": 2,\n  \"frac\": 0.1,\n  \"negative\": -3,\n  \"big\": 1e+20,\n"
                   "  \"third\": 0.3333333333333333,\n  \"single\": 0.1,\n  \"i8\": -128,\n  \"u16\": 65535,\n"
                   "  \"u64\": 18446744073709551615,\n  \"i64\": -9223372036854775808\n}",
                   "{\"whole\":2,\"frac\":0.1,\"negative\":-3,\"big\":1e+20,\"third\":0.3333333333333333,"
                   "\"single\":0.1,\"i8\":-128,\"u16\":65535,\"u64\":18446744073709551615,"
                   "\"i64\":-9223372036854775808}\n"});
  // Fractions lose their trailing zeros: 120000000 ns gives .12, 5 ns gives .000000005 and 0 ns
  // gives none. The west offset is -(18000 + 1800) = -19800 seconds, written -05:30. The last
  // member is marked kOmitEmpty and still appears, since a zero time does not count as empty.
  cases.push_back(
      {"times",
       ToValue(codec_test::Times{Time{}, At(2024, 3, 1, 12, 30, 45, 123456789, 7200),
                                 At(2024, 3, 1, 12, 30, 45, 120000000, 7200), At(2024, 3, 1, 12, 30, 45, 0, 7200),
                                 At(1999, 12, 31, 23, 59, 59, 5, -(5 * 3600 + 30 * 60)), Time{}}),
       "{\n  \"zero\": \"0001-01-01T00:00:00Z\",\n  \"nine\": \"2024-03-01T12:30:45.123456789+02:00\",\n"
       "  \"three\": \"2024-03-01T12:30:45.12+02:00\",\n  \"whole\": \"2024-03-01T12:30:45+02:00\",\n"
       "  \"west\": \"1999-12-31T23:59:59.000000005-05:30\",\n"
       "  \"omittedNever\": \"0001-01-01T00:00:00Z\"\n}",
       "{\"zero\":\"0001-01-01T00:00:00Z\",\"nine\":\"2024-03-01T12:30:45.123456789+02:00\","
       "\"three\":\"2024-03-01T12:30:45.12+02:00\",\"whole\":\"2024-03-01T12:30:45+02:00\","
       "\"west\":\"1999-12-31T23:59:59.000000005-05:30\",\"omittedNever\":\"0001-01-01T00:00:00Z\"}\n"});
  // The first nullopt is marked kOmitEmpty and vanishes; the second has no mark and becomes null.
  // An optional that holds an empty list counts as set and stays as [] in spite of its mark, while
  // a plain empty list with the mark is dropped.
  cases.push_back(
      {"absent vs null vs [] lists",
       ToValue(codec_test::Lists{std::nullopt, std::nullopt, std::vector<int>{}, {}, {}, {"a", "b"}, {true, false}}),
       "{\n  \"null\": null,\n  \"empty\": [],\n  \"plain\": [],\n  \"some\": [\n    \"a\",\n    \"b\"\n"
       "  ],\n  \"flags\": [\n    true,\n    false\n  ]\n}",
       "{\"null\":null,\"empty\":[],\"plain\":[],\"some\":[\"a\",\"b\"],\"flags\":[true,false]}\n"});
  cases.push_back({"maps in byte order",
                   ToValue(codec_test::Maps{{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}}, {}, {}}),
                   "{\n  \"counts\": {\n    \"B\": 3,\n    \"a\": 2,\n    \"b\": 1,\n    \"\xc3\xa9\": 4\n  },\n"
                   "  \"empty\": {}\n}",
                   "{\"counts\":{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4},\"empty\":{}}\n"});
  cases.push_back({"empty members omitted; a record never is", ToValue(codec_test::Omit{}),
                   "{\n  \"record\": {\n    \"name\": \"\",\n    \"port\": 0,\n    \"disabled\": false\n  }\n}",
                   "{\"record\":{\"name\":\"\",\"port\":0,\"disabled\":false}}\n"});
  // A set optional is kept even when it holds 0, and raw is kept as an empty array, whereas the
  // null raw of the row before was dropped.
  cases.push_back({"non-empty members kept",
                   ToValue(codec_test::Omit{"s", 1, true, 0.5, 0, {{"k", 0}}, Value::array(), Proto::kUdp, {}}),
                   "{\n  \"s\": \"s\",\n  \"i\": 1,\n  \"b\": true,\n  \"d\": 0.5,\n  \"opt\": 0,\n"
                   "  \"m\": {\n    \"k\": 0\n  },\n  \"raw\": [],\n  \"proto\": \"udp\",\n"
                   "  \"record\": {\n    \"name\": \"\",\n    \"port\": 0,\n    \"disabled\": false\n  }\n}",
                   "{\"s\":\"s\",\"i\":1,\"b\":true,\"d\":0.5,\"opt\":0,\"m\":{\"k\":0},\"raw\":[],\"proto\":\"udp\","
                   "\"record\":{\"name\":\"\",\"port\":0,\"disabled\":false}}\n"});
  {
    codec_test::Rule r;
    // Declared kInline, so .id and dynamic appear at the top level with no entry key around them.
    r.entry = {"*1", true};
    r.action = "accept";
    r.proto = Proto::kUdp;
    r.target = {"ssh", 22, false, ""};
    r.extra = {{"a", 1, false, ""}};
    // The tree keeps members in the order of the parsed text, so z must come out before a.
    r.raw = Value::parse(R"({"z":1,"a":[true,null]})");
    r.created = At(2024, 1, 2, 3, 4, 5, 0, 0);
    cases.push_back({"nested and inline records", ToValue(r),
                     "{\n  \".id\": \"*1\",\n  \"dynamic\": true,\n  \"action\": \"accept\",\n  \"proto\": \"udp\",\n"
                     "  \"priority\": null,\n  \"target\": {\n    \"name\": \"ssh\",\n    \"port\": 22,\n"
                     "    \"disabled\": false\n  },\n  \"extra\": [\n    {\n      \"name\": \"a\",\n"
                     "      \"port\": 1,\n      \"disabled\": false\n    }\n  ],\n  \"raw\": {\n    \"z\": 1,\n"
                     "    \"a\": [\n      true,\n      null\n    ]\n  },\n  \"created\": \"2024-01-02T03:04:05Z\"\n}",
                     "{\".id\":\"*1\",\"dynamic\":true,\"action\":\"accept\",\"proto\":\"udp\",\"priority\":null,"
                     "\"target\":{\"name\":\"ssh\",\"port\":22,\"disabled\":false},"
                     "\"extra\":[{\"name\":\"a\",\"port\":1,\"disabled\":false}],\"raw\":{\"z\":1,\"a\":[true,null]},"
                     "\"created\":\"2024-01-02T03:04:05Z\"}\n"});
  }
  cases.push_back({"empty record", ToValue(codec_test::Empty{}), "{}", "{}\n"});
  cases.push_back({"invalid UTF-8 replaced",
                   ToValue(Service{"a\xff"
                                   "b",
                                   0, false, "\x01\n"}),
                   "{\n  \"name\": \"a\xef\xbf\xbd"
                   "b\",\n  \"port\": 0,\n  \"disabled\": false,\n"
                   "  \"comment\": \"\\u0001\\n\"\n}",
                   "{\"name\":\"a\xef\xbf\xbd"
                   "b\",\"port\":0,\"disabled\":false,\"comment\":\"\\u0001\\n\"}\n"});
  cases.push_back({"top-level list", ToValue(std::vector<Service>{}), "[]", "[]\n"});
  return cases;
}

TEST(JsonEncode, Table) {
  for (const EncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DumpSettings(c.value), c.settings);
    EXPECT_EQ(DumpBody(c.value), c.body);
  }
}

TEST(JsonEncode, RecordFormsMatchValueForms) {
  const Service s{"web", 80, true, "<x>"};
  EXPECT_EQ(EncodeSettings(s), DumpSettings(ToValue(s)));
  EXPECT_EQ(EncodeBody(s), DumpBody(ToValue(s)));
}

// Rule has no operator==, so the decoded record is compared by encoding it again in the settings
// form, whichever form it was read from.
TEST(JsonRoundTrip, BothForms) {
  codec_test::Rule r;
  r.entry = {"*A", true};
  r.action = "drop <all> & log";
  r.proto = Proto::kUdp;
  r.priority = -7;
  r.target = {"ntp", 123, true, "time \"server\""};
  // A text decoded into a record holds no control character (json.h): the
  // escapes that go through are the quote's and the backslash's.
  r.extra = {{"a", 1, false, ""}, {"b\xc3\xa9", 65535, true, "back\\slash \"quoted\""}};
  r.raw = Value::parse(R"({"k":[1,2.5,"s",null,{}]})");
  // 9000 ns is nine microseconds and -3600 s is one hour west, hence .000009-01:00 below.
  r.created = At(2023, 11, 5, 6, 7, 8, 9000, -3600);

  // root has the children a and b, and a has a1. A leaf's empty list is omitted from the text and
  // must come back empty from the missing key.
  codec_test::Tree tree{"root", {{"a", {{"a1", {}}}}, {"b", {}}}};
  for (const std::string& text : {EncodeSettings(r), EncodeBody(r)}) {
    SCOPED_TRACE(text);
    Result<codec_test::Rule> back = Decode<codec_test::Rule>(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(EncodeSettings(*back), EncodeSettings(r));
    EXPECT_EQ(back->action, r.action);
    EXPECT_EQ(back->entry.id, "*A");
    EXPECT_EQ(back->extra[1].comment, "back\\slash \"quoted\"");
    EXPECT_EQ(back->created.FormatRFC3339(), "2023-11-05T06:07:08.000009-01:00");
  }
  for (const std::string& text : {EncodeSettings(tree), EncodeBody(tree)}) {
    Result<codec_test::Tree> back = Decode<codec_test::Tree>(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(EncodeBody(*back), R"({"name":"root","children":[{"name":"a","children":[{"name":"a1"}]},{"name":"b"}]})"
                                 "\n");
  }
  // Doubles round-trip exactly.
  codec_test::Numbers n{2.0, 0.1, -3.0, 1e20, 1.0 / 3, 0.1F, 1, 2, 3, 4};
  // 1.0 / 3 is written as 0.3333333333333333, which reads back as the same double. single is
  // written as 0.1 and narrowed to float again on the way in, so EXPECT_EQ can compare exactly.
  Result<codec_test::Numbers> nb = Decode<codec_test::Numbers>(EncodeBody(n));
  ASSERT_TRUE(nb.has_value());
  EXPECT_EQ(nb->third, 1.0 / 3);
  EXPECT_EQ(nb->single, 0.1F);
  EXPECT_EQ(nb->big, 1e20);
}

}  // namespace
}  // namespace quenzo::core::json
