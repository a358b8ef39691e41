#include "core/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The records live in a namespace of their own, as a module's would.
namespace codec_test {

using quenzo::core::Time;
using quenzo::core::json::Value;

enum class Proto : std::uint8_t { kTcp, kUdp };
inline constexpr std::array<quenzo::core::json::EnumName<Proto>, 2> kProtoNames{
    {{Proto::kTcp, "tcp"}, {Proto::kUdp, "udp"}}};

}  // namespace codec_test

template <>
struct quenzo::core::json::Codec<codec_test::Proto>
    : quenzo::core::json::EnumTextCodec<codec_test::Proto, codec_test::kProtoNames> {};

namespace codec_test {

struct Service {
  std::string name;
  int port = 0;
  bool disabled = false;
  std::string comment;
};
QUENZO_JSON_FIELDS(Service, F("name", &Service::name), F("port", &Service::port), F("disabled", &Service::disabled),
                   F("comment", &Service::comment, kOmitEmpty));

struct Numbers {
  double whole = 0;
  double frac = 0;
  double negative = 0;
  double big = 0;
  double third = 0;
  float single = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
};
QUENZO_JSON_FIELDS(Numbers, F("whole", &Numbers::whole), F("frac", &Numbers::frac), F("negative", &Numbers::negative),
                   F("big", &Numbers::big), F("third", &Numbers::third), F("single", &Numbers::single),
                   F("i8", &Numbers::i8), F("u16", &Numbers::u16), F("u64", &Numbers::u64), F("i64", &Numbers::i64));

struct Times {
  Time zero;
  Time nine;
  Time three;
  Time whole;
  Time west;
  Time omitted_never;
};
QUENZO_JSON_FIELDS(Times, F("zero", &Times::zero), F("nine", &Times::nine), F("three", &Times::three),
                   F("whole", &Times::whole), F("west", &Times::west),
                   F("omittedNever", &Times::omitted_never, kOmitEmpty));

struct Lists {
  std::optional<std::vector<int>> absent;
  std::optional<std::vector<int>> null_list;
  std::optional<std::vector<int>> empty;
  std::vector<int> plain;
  std::vector<int> omitted;
  std::vector<std::string> some;
  std::vector<bool> flags;
};
QUENZO_JSON_FIELDS(Lists, F("absent", &Lists::absent, kOmitEmpty), F("null", &Lists::null_list),
                   F("empty", &Lists::empty, kOmitEmpty), F("plain", &Lists::plain),
                   F("omitted", &Lists::omitted, kOmitEmpty), F("some", &Lists::some), F("flags", &Lists::flags));

struct Maps {
  std::map<std::string, int> counts;
  std::map<std::string, int> empty;
  std::map<std::string, Service> services;
};
QUENZO_JSON_FIELDS(Maps, F("counts", &Maps::counts), F("empty", &Maps::empty),
                   F("services", &Maps::services, kOmitEmpty));

struct Omit {
  std::string s;
  int i = 0;
  bool b = false;
  double d = 0;
  std::optional<int> opt;
  std::map<std::string, int> m;
  Value raw;
  Proto proto = Proto::kTcp;
  Service record;
};
QUENZO_JSON_FIELDS(Omit, F("s", &Omit::s, kOmitEmpty), F("i", &Omit::i, kOmitEmpty), F("b", &Omit::b, kOmitEmpty),
                   F("d", &Omit::d, kOmitEmpty), F("opt", &Omit::opt, kOmitEmpty), F("m", &Omit::m, kOmitEmpty),
                   F("raw", &Omit::raw, kOmitEmpty), F("proto", &Omit::proto, kOmitEmpty),
                   F("record", &Omit::record, kOmitEmpty));

// A record that extends another through an inline member.
struct Entry {
  std::string id;
  bool dynamic = false;
};
QUENZO_JSON_FIELDS(Entry, F(".id", &Entry::id), F("dynamic", &Entry::dynamic, kOmitEmpty));

struct Rule {
  Entry entry;
  std::string action;
  Proto proto = Proto::kTcp;
  std::optional<int> priority;
  Service target;
  std::vector<Service> extra;
  Value raw;
  Time created;
};
QUENZO_JSON_FIELDS(Rule, F("entry", &Rule::entry, kInline), F("action", &Rule::action), F("proto", &Rule::proto),
                   F("priority", &Rule::priority), F("target", &Rule::target), F("extra", &Rule::extra, kOmitEmpty),
                   F("raw", &Rule::raw, kOmitEmpty), F("created", &Rule::created));

struct Empty {};
QUENZO_JSON_FIELDS(Empty);

struct Twins {
  std::string lower;
  std::string upper;
};
QUENZO_JSON_FIELDS(Twins, F("id", &Twins::lower), F("ID", &Twins::upper));

struct Tree {
  std::string name;
  std::vector<Tree> children;
};
QUENZO_JSON_FIELDS(Tree, F("name", &Tree::name), F("children", &Tree::children, kOmitEmpty));

}  // namespace codec_test

namespace quenzo::core::json {
namespace {

using codec_test::Proto;
using codec_test::Service;

Time At(std::int64_t year, int month, int day, int h, int m, int s, std::uint32_t ns, std::int32_t offset) {
  return Time::FromCivil(CivilTime{year, month, day, h, m, s, ns}, offset);
}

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
  cases.push_back({"numbers",
                   ToValue(codec_test::Numbers{2.0, 0.1, -3.0, 1e20, 1.0 / 3, 0.1F, -128, 65535,
                                               18446744073709551615ULL, -9223372036854775807LL - 1}),
                   "{\n  \"whole\": 2,\n  \"frac\": 0.1,\n  \"negative\": -3,\n  \"big\": 1e+20,\n"
                   "  \"third\": 0.3333333333333333,\n  \"single\": 0.1,\n  \"i8\": -128,\n  \"u16\": 65535,\n"
                   "  \"u64\": 18446744073709551615,\n  \"i64\": -9223372036854775808\n}",
                   "{\"whole\":2,\"frac\":0.1,\"negative\":-3,\"big\":1e+20,\"third\":0.3333333333333333,"
                   "\"single\":0.1,\"i8\":-128,\"u16\":65535,\"u64\":18446744073709551615,"
                   "\"i64\":-9223372036854775808}\n"});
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
  cases.push_back({"non-empty members kept",
                   ToValue(codec_test::Omit{"s", 1, true, 0.5, 0, {{"k", 0}}, Value::array(), Proto::kUdp, {}}),
                   "{\n  \"s\": \"s\",\n  \"i\": 1,\n  \"b\": true,\n  \"d\": 0.5,\n  \"opt\": 0,\n"
                   "  \"m\": {\n    \"k\": 0\n  },\n  \"raw\": [],\n  \"proto\": \"udp\",\n"
                   "  \"record\": {\n    \"name\": \"\",\n    \"port\": 0,\n    \"disabled\": false\n  }\n}",
                   "{\"s\":\"s\",\"i\":1,\"b\":true,\"d\":0.5,\"opt\":0,\"m\":{\"k\":0},\"raw\":[],\"proto\":\"udp\","
                   "\"record\":{\"name\":\"\",\"port\":0,\"disabled\":false}}\n"});
  {
    codec_test::Rule r;
    r.entry = {"*1", true};
    r.action = "accept";
    r.proto = Proto::kUdp;
    r.target = {"ssh", 22, false, ""};
    r.extra = {{"a", 1, false, ""}};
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

TEST(JsonDecode, MissingUnknownAndCasedKeys) {
  struct Case {
    const char* name;
    const char* text;
    Service want;
  };
  const Case cases[] = {
      {"missing keys keep zero values", R"({"name":"x"})", {"x", 0, false, ""}},
      {"unknown keys ignored", R"({"zzz":{"a":[1]},"port":5,"Other":null})", {"", 5, false, ""}},
      {"keys without regard to case", R"({"NAME":"x","Port":7,"DISABLED":true})", {"x", 7, true, ""}},
      {"last of two cased keys wins", R"({"name":"a","Name":"b"})", {"b", 0, false, ""}},
      {"last of two cased keys wins, other order", R"({"Name":"b","name":"a"})", {"a", 0, false, ""}},
      {"not ASCII case folding", R"({"nAmE":"a","n\u0130me":"b"})", {"a", 0, false, ""}},
      {"null leaves a member unchanged", R"({"name":null,"port":null})", {"", 0, false, ""}},
      {"trailing bytes ignored", R"({"name":"a"} trailing {"name":"b"})", {"a", 0, false, ""}},
      {"second value ignored", R"({"port":1}{"port":2})", {"", 1, false, ""}},
      {"duplicate key, last wins", R"({"port":1,"port":2})", {"", 2, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Service> got = Decode<Service>(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->disabled, c.want.disabled);
    EXPECT_EQ(got->comment, c.want.comment);
  }
}

TEST(JsonDecode, ExactNameBeforeCaseInsensitive) {
  Result<codec_test::Twins> t = Decode<codec_test::Twins>(R"({"ID":"upper","id":"lower"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lower, "lower");
  EXPECT_EQ(t->upper, "upper");
  t = Decode<codec_test::Twins>(R"({"Id":"folded"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lower, "folded");
  EXPECT_EQ(t->upper, "");
}

TEST(JsonDecode, IntoExistingValue) {
  Service s{"a", 1, true, "c"};
  ASSERT_TRUE(DecodeInto(R"({"port":2,"comment":""})", s).has_value());
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.port, 2);
  EXPECT_TRUE(s.disabled);
  EXPECT_EQ(s.comment, "");
}

TEST(JsonDecode, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"target":{"port":"80"}})", R"(json: cannot decode string into "target.port" (integer))"},
      {R"({"target":{"port":1.5}})", R"(json: cannot decode number 1.5 into "target.port" (integer))"},
      {R"({"target":{"port":1.0}})", R"(json: cannot decode number 1.0 into "target.port" (integer))"},
      {R"({"target":{"port":3000000000}})", R"(json: cannot decode number 3000000000 into "target.port" (int32))"},
      {R"({"target":{"port":1e300}})", R"(json: cannot decode number 1e+300 into "target.port" (integer))"},
      {R"({"target":{"name":5}})", R"(json: cannot decode number 5 into "target.name" (string))"},
      {R"({"target":{"disabled":"yes"}})", R"(json: cannot decode string into "target.disabled" (boolean))"},
      {R"({"target":[]})", R"(json: cannot decode array into "target" (object))"},
      {R"({"extra":{}})", R"(json: cannot decode object into "extra" (array))"},
      {R"({"extra":[{"port":1},{"port":true}]})", R"(json: cannot decode boolean into "extra[1].port" (integer))"},
      {R"({"priority":"high"})", R"(json: cannot decode string into "priority" (integer))"},
      {R"({"created":"yesterday"})", R"(json: cannot decode string "yesterday" into "created" (RFC 3339 time))"},
      {R"({"created":0})", R"(json: cannot decode number 0 into "created" (time))"},
      {R"({"proto":"icmp"})",
       R"(json: cannot decode string into "proto": unknown value "icmp" (want one of "tcp", "udp"))"},
      {R"({".ID":7})", R"(json: cannot decode number 7 into ".id" (string))"},
      {R"([1])", R"(json: cannot decode array into value (object))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<codec_test::Rule> got = Decode<codec_test::Rule>(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

TEST(JsonDecode, IntegerRanges) {
  struct Case {
    const char* text;
    const char* want;  // null when it decodes
  };
  const Case cases[] = {
      {R"({"i8":-128,"u16":65535,"u64":18446744073709551615,"i64":-9223372036854775808})", nullptr},
      {R"({"i8":-129})", R"(json: cannot decode number -129 into "i8" (int8))"},
      {R"({"i8":128})", R"(json: cannot decode number 128 into "i8" (int8))"},
      {R"({"u16":-1})", R"(json: cannot decode number -1 into "u16" (uint16))"},
      {R"({"u16":65536})", R"(json: cannot decode number 65536 into "u16" (uint16))"},
      {R"({"u64":18446744073709551616})", R"(json: cannot decode number 1.8446744073709552e+19 into "u64" (integer))"},
      {R"({"i64":9223372036854775808})", R"(json: cannot decode number 9223372036854775808 into "i64" (int64))"},
      {R"({"whole":"2"})", R"(json: cannot decode string into "whole" (number))"},
      {R"({"single":1e39})", R"(json: cannot decode number 1e+39 into "single" (float32))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<codec_test::Numbers> got = Decode<codec_test::Numbers>(c.text);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->i8, -128);
      EXPECT_EQ(got->u16, 65535);
      EXPECT_EQ(got->u64, 18446744073709551615ULL);
      EXPECT_EQ(got->i64, -9223372036854775807LL - 1);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(JsonDecode, GoesOnAfterATypeErrorAndReturnsTheFirst) {
  Service s{"old", 9, false, ""};
  Result<void> r = DecodeInto(R"({"port":"x","name":"new","disabled":1,"comment":"c"})", s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(json: cannot decode string into "port" (integer))");
  EXPECT_EQ(s.port, 9);
  EXPECT_EQ(s.name, "new");
  EXPECT_FALSE(s.disabled);
  EXPECT_EQ(s.comment, "c");
}

TEST(JsonDecode, NullAbsentAndEmptyLists) {
  codec_test::Lists l;
  l.absent = std::vector<int>{1};
  l.null_list = std::vector<int>{2};
  l.plain = {3};
  l.some = {"x"};
  ASSERT_TRUE(DecodeInto(R"({"null":null,"empty":[],"plain":null,"some":["a","b"],"flags":[true]})", l).has_value());
  EXPECT_EQ(l.absent, std::vector<int>{1});  // absent: unchanged
  EXPECT_EQ(l.null_list, std::nullopt);      // null: nullopt
  EXPECT_EQ(l.empty, std::vector<int>{});    // []: an empty list
  EXPECT_TRUE(l.plain.empty());              // null into a list clears it
  EXPECT_EQ(l.some, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.flags, std::vector<bool>{true});

  codec_test::Maps m;
  m.counts = {{"a", 1}};
  m.empty = {{"b", 2}};
  ASSERT_TRUE(DecodeInto(R"({"counts":{"x":5},"empty":null})", m).has_value());
  EXPECT_EQ(m.counts, (std::map<std::string, int>{{"x", 5}}));  // replaced as a whole
  EXPECT_TRUE(m.empty.empty());

  Result<codec_test::Maps> bad = Decode<codec_test::Maps>(R"({"counts":{"x":"y"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(json: cannot decode string into "counts.x" (integer))");
}

TEST(JsonDecode, OptionalsAndRawValues) {
  codec_test::Rule r;
  r.priority = 3;
  ASSERT_TRUE(DecodeInto(R"({"priority":null,"raw":{"b":1,"a":2}})", r).has_value());
  EXPECT_EQ(r.priority, std::nullopt);
  EXPECT_EQ(r.raw.dump(), R"({"b":1,"a":2})");
  ASSERT_TRUE(DecodeInto(R"({"priority":4,"raw":null})", r).has_value());
  EXPECT_EQ(r.priority, 4);
  EXPECT_TRUE(r.raw.is_null());
  // A mistyped value leaves an unset optional unset.
  r.priority.reset();
  EXPECT_FALSE(DecodeInto(R"({"priority":"x"})", r).has_value());
  EXPECT_EQ(r.priority, std::nullopt);
}

TEST(JsonDecode, InvalidJson) {
  const char* const cases[] = {"", "   ", "{", R"({"name":)", R"({"name":"a",})", "nul", R"({"name":"a\xff"})", "[1,]"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Service> got = Decode<Service>(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    EXPECT_TRUE(got.error().Message().starts_with("json: parse error")) << got.error().Message();
  }
}

TEST(JsonDecode, NestingLimit) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "json: nesting deeper than 1000 levels");
  // Deeper than any stack could recurse: refused, not crashed.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).has_value());
  std::string objects;
  for (int i = 0; i < 100'000; ++i) {
    objects += R"({"a":)";
  }
  Result<Value> o = Parse(objects);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Message(), "json: nesting deeper than 1000 levels");
}

// {"k0000000":0,"k0000001":0,...}: n distinct keys, 12 bytes a member.
std::string ObjectOfKeys(std::size_t n) {
  std::string s = "{";
  s.reserve(n * 13 + 2);
  char key[32];  // room for any size_t, though the keys used fit in 12 bytes
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "\"k%07zu\":0", i);
    if (i > 0) {
      s += ',';
    }
    s += key;
  }
  s += '}';
  return s;
}

// [0,0,...]: n + 1 values.
std::string ArrayOfZeros(std::size_t n) {
  std::string s = "[";
  s.reserve(n * 2 + 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += i == 0 ? "0" : ",0";
  }
  s += ']';
  return s;
}

TEST(JsonLimits, DocumentsAtAndBeyondEachBound) {
  struct Case {
    std::string name;
    std::string text;
    Limits limits;
    std::string error;  // empty: accepted
    // Refused documents stop where the bound is reached: at most this many
    // members were read (0: not checked).
    std::size_t max_members_read = 0;
  };
  const std::string full = ObjectOfKeys(10'000);
  std::vector<Case> cases;
  cases.push_back({"10000 members", full, {}, "", 0});
  cases.push_back({"10001 members", ObjectOfKeys(10'001), {}, "json: object with more than 10000 members", 10'001});
  cases.push_back({"a repeated key is no new member",
                   full.substr(0, full.size() - 1) + R"(,"k0000005":1,"k0009999":2})",
                   {},
                   "",
                   0});
  cases.push_back({"the bound is per object", "[" + full + "," + full + "]", {}, "", 0});
  cases.push_back({"640000 distinct keys stop at the bound",
                   ObjectOfKeys(640'000),
                   {},
                   "json: object with more than 10000 members",
                   10'001});
  cases.push_back({"a raised member bound", ObjectOfKeys(20'000), Limits{.max_members = 20'000}, "", 0});
  // The array counts as a value of its own.
  cases.push_back({"1000000 values", ArrayOfZeros(999'999), {}, "", 0});
  cases.push_back({"1000001 values", ArrayOfZeros(1'000'000), {}, "json: more than 1000000 values", 0});
  cases.push_back({"members' values count", R"({"a":[1,2],"b":{"c":null}})", Limits{.max_values = 6}, "", 0});
  cases.push_back({"members' values count, one more", R"({"a":[1,2],"b":{"c":null}})", Limits{.max_values = 5},
                   "json: more than 5 values", 0});
  cases.push_back({"a raised value bound", ArrayOfZeros(1'500'000), Limits{.max_values = 2'000'000}, "", 0});
  cases.push_back({"depth 1000", std::string(1000, '[') + std::string(1000, ']'), {}, "", 0});
  cases.push_back(
      {"depth 1001", std::string(1001, '[') + std::string(1001, ']'), {}, "json: nesting deeper than 1000 levels", 0});
  cases.push_back({"objects nest too", std::string(3, '[') + R"({"a":{"b":1}})" + std::string(3, ']'),
                   Limits{.max_depth = 4}, "json: nesting deeper than 4 levels", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool whole : {false, true}) {
      Result<Value> v = whole ? ParseDocument(c.text, c.limits) : Parse(c.text, c.limits);
      const ParseWork work = LastParseWork();
      if (c.error.empty()) {
        ASSERT_TRUE(v.has_value()) << v.error().Message();
        continue;
      }
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), c.error);
      EXPECT_TRUE(v.error().Is(ErrorKind::kInvalid));
      if (c.max_members_read > 0) {
        EXPECT_LE(work.members, c.max_members_read);
        EXPECT_LE(work.values, c.max_members_read + 1);
      }
    }
  }
  // Record decoding refuses the same documents.
  Result<Service> s = Decode<Service>(ObjectOfKeys(10'001));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "json: object with more than 10000 members");
}

// A repeated key keeps the place of its first appearance and the later
// value, in small objects and in large ones (which keep an index).
TEST(JsonLimits, RepeatedKeysKeepTheirPlace) {
  for (std::size_t n : {3U, 16U, 17U, 500U}) {
    SCOPED_TRACE(n);
    std::string text = ObjectOfKeys(n);
    text.pop_back();
    text += R"(,"k0000001":"again","k0000000":{"x":[1]}})";
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    ASSERT_EQ(v->size(), n);
    auto it = v->begin();
    EXPECT_EQ(it.key(), "k0000000");
    EXPECT_EQ(*it, Value::parse(R"({"x":[1]})"));
    ++it;
    EXPECT_EQ(it.key(), "k0000001");
    EXPECT_EQ(*it, "again");
    const auto& members = v->get_ref<const Value::object_t&>();
    EXPECT_EQ(members.back().first, "k" + std::string(7 - std::to_string(n - 1).size(), '0') + std::to_string(n - 1));
    EXPECT_EQ(LastParseWork().members, n + 3);  // "x" included
  }
}

TEST(JsonDecode, ScalarsAtTheTop) {
  Result<int> i = Decode<int>("42 trailing");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(*i, 42);
  Result<std::vector<Service>> list = Decode<std::vector<Service>>(R"([{"name":"a"},{"port":2}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[1].port, 2);
  Result<int> bad = Decode<int>(R"("x")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: cannot decode string into value (integer)");
  Result<Proto> p = Decode<Proto>(R"("udp")");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, Proto::kUdp);
}

TEST(JsonRoundTrip, BothForms) {
  codec_test::Rule r;
  r.entry = {"*A", true};
  r.action = "drop <all> & log";
  r.proto = Proto::kUdp;
  r.priority = -7;
  r.target = {"ntp", 123, true, "time \"server\""};
  r.extra = {{"a", 1, false, ""}, {"b\xc3\xa9", 65535, true, "tab\there"}};
  r.raw = Value::parse(R"({"k":[1,2.5,"s",null,{}]})");
  r.created = At(2023, 11, 5, 6, 7, 8, 9000, -3600);

  codec_test::Tree tree{"root", {{"a", {{"a1", {}}}}, {"b", {}}}};
  for (const std::string& text : {EncodeSettings(r), EncodeBody(r)}) {
    SCOPED_TRACE(text);
    Result<codec_test::Rule> back = Decode<codec_test::Rule>(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(EncodeSettings(*back), EncodeSettings(r));
    EXPECT_EQ(back->action, r.action);
    EXPECT_EQ(back->entry.id, "*A");
    EXPECT_EQ(back->extra[1].comment, "tab\there");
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
  Result<codec_test::Numbers> nb = Decode<codec_test::Numbers>(EncodeBody(n));
  ASSERT_TRUE(nb.has_value());
  EXPECT_EQ(nb->third, 1.0 / 3);
  EXPECT_EQ(nb->single, 0.1F);
  EXPECT_EQ(nb->big, 1e20);
}

}  // namespace
}  // namespace quenzo::core::json
