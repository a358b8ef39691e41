// Decoding records and values: keys, errors with their paths, integer
// ranges, lists, optionals, invalid documents and nesting.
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

// Checks how JSON text becomes records and which message a refusal carries. Texts go through
// Decode, which starts from a default record, or through DecodeInto, which writes over one the
// test has filled, so that kept and overwritten members can be told apart. Failures come back as a
// Result; for type errors the whole message, path included, is compared. The nesting test calls
// Parse and so stays below the record layer.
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
    // Service has no operator==, so the members are compared one by one; a new member needs a line
    // here.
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
  // Id matches neither name exactly and falls to the field declared first, id. Assigning t
  // replaces the whole record, which is why upper is empty again.
  t = Decode<codec_test::Twins>(R"({"Id":"folded"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lower, "folded");
  EXPECT_EQ(t->upper, "");
}

TEST(JsonDecode, IntoExistingValue) {
  Service s{"a", 1, true, "c"};
  // Present keys overwrite, even with an empty string; missing ones leave name and disabled as
  // they were.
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
  // Paths use the declared names, with dots for members and an index for list elements; a mismatch
  // at the root says value instead. An inlined member has no entry part, and .ID is reported as
  // .id. 1.0 is refused for an integer although it is whole. 3000000000 is an integer but above
  // 2147483647, so the message names int32 rather than integer.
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
  // 18446744073709551616 is 2^64, one past uint64, so it is held as a double: the message shows it
  // rounded and asks for an integer. 9223372036854775808 still fits uint64, keeps its digits and
  // fails the int64 range instead. 1e39 fits a double but exceeds the largest float, about 3.4e38.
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
    // The values checked here are those of the one accepted row; another accepted row would need
    // its own.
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
  // port fails first and gives the returned error; disabled fails too and is not reported.
  // Decoding goes on, so name and comment are stored and s ends up partly changed: a failed
  // DecodeInto does not roll back.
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
  // Filled beforehand so that an untouched list, a cleared one and a replaced one end up
  // different.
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
  // In a path, a map's key takes the place of a field name.
  EXPECT_EQ(bad.error().Message(), R"(json: cannot decode string into "counts.x" (integer))");
}

TEST(JsonDecode, OptionalsAndRawValues) {
  codec_test::Rule r;
  r.priority = 3;
  ASSERT_TRUE(DecodeInto(R"({"priority":null,"raw":{"b":1,"a":2}})", r).has_value());
  EXPECT_EQ(r.priority, std::nullopt);
  EXPECT_EQ(r.raw.dump(), R"({"b":1,"a":2})");
  // For a raw value null is data and is stored, unlike null for a string or a plain integer, which
  // leaves the member alone.
  ASSERT_TRUE(DecodeInto(R"({"priority":4,"raw":null})", r).has_value());
  EXPECT_EQ(r.priority, 4);
  EXPECT_TRUE(r.raw.is_null());
  // A mistyped value leaves an unset optional unset.
  r.priority.reset();
  EXPECT_FALSE(DecodeInto(R"({"priority":"x"})", r).has_value());
  EXPECT_EQ(r.priority, std::nullopt);
}

TEST(JsonDecode, InvalidJson) {
  // The literals are raw, so \xff here is a backslash followed by letters, which JSON does not
  // allow as an escape, and not the byte 0xff. [1,] is an array where an object is wanted, but the
  // syntax error is reported first.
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
  // Exactly kMaxDepth levels pass and one more is refused. The messages below spell out 1000, so
  // they have to follow a change of the constant.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "json: nesting deeper than 1000 levels");
  // Deeper than any stack could recurse: refused, not crashed.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).has_value());
  // 100000 objects are opened and none is closed. The error must be the nesting one, not a parse
  // error, so the bound has to stop the parse before the text runs out.
  std::string objects;
  for (int i = 0; i < 100'000; ++i) {
    objects += R"({"a":)";
  }
  Result<Value> o = Parse(objects);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Message(), "json: nesting deeper than 1000 levels");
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
  // With no field around it the value has no path, so the message says value.
  EXPECT_EQ(bad.error().Message(), "json: cannot decode string into value (integer)");
  Result<Proto> p = Decode<Proto>(R"("udp")");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, Proto::kUdp);
}

}  // namespace
}  // namespace quenzo::core::json
