// Records declared in a header and defined in another source behave as the
// records whose fields every file sees: same forms, same errors with the
// whole key path across the out-of-line calls.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "json_declared.h"

namespace quenzo::core::json {
namespace {

using declared_test::Listing;
using declared_test::NamedPort;
using declared_test::Port;

// If the field list were visible here, the tests below would no longer prove that the out-of-line
// functions work.
static_assert(detail::IsDeclared<Port> && !detail::IsRecord<Port>, "fields listed in json_declared.cc only");
// A DerivedPort converts to Port, so taking it for declared would encode it as its base and lose
// extra.
static_assert(!detail::IsDeclared<declared_test::DerivedPort>, "a derived record is not declared by its base");

TEST(JsonDeclared, EncodesAsListedInItsSource) {
  Listing l;
  l.ports = {{"ssh", 22}, {"none", 0}};
  l.primary = Port{"www", 80};
  l.by_name["b"] = NamedPort{{"b", 2}, "<x>"};
  l.by_name["a"] = NamedPort{{"a", 1}, ""};
  // The keys of by_name come out sorted because it is a std::map, so "a" precedes "b" though it
  // was added later. The zero number and the empty comment are dropped by kOmitEmpty, and the
  // inline port adds its members without a "port" key.
  EXPECT_EQ(EncodeBody(l),
            "{\"ports\":[{\"name\":\"ssh\",\"number\":22},{\"name\":\"none\"}],"
            "\"primary\":{\"name\":\"www\",\"number\":80},"
            "\"by_name\":{\"a\":{\"name\":\"a\",\"number\":1},"
            "\"b\":{\"name\":\"b\",\"number\":2,\"comment\":\"\\u003cx\\u003e\"}}}\n");
  // The settings form is indented by two spaces and, unlike the body form, has no newline at the
  // end.
  EXPECT_EQ(EncodeSettings(Port{"dns", 53}), "{\n  \"name\": \"dns\",\n  \"number\": 53\n}");
  EXPECT_EQ(DumpBody(ToValue(std::vector<Port>{{"a", 1}})), "[{\"name\":\"a\",\"number\":1}]\n");
}

TEST(JsonDeclared, DecodesWithPathsAndKeepsTheRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: decodes
  };
  // The key "NAME" fills name, so keys match regardless of case. An inline member adds no step to
  // the path: the error says by_name.k.number, not by_name.k.port.number. At the top there is no
  // path yet, so the message says just "value".
  const Case cases[] = {
      {"whole listing", R"({"ports":[{"NAME":"x","number":1}],"primary":{"name":"p"},"by_name":{"k":{"name":"k",
        "number":3,"comment":"c"}}})",
       ""},
      {"list member", R"({"ports":[{"number":1},{"number":"2"}]})",
       R"(json: cannot decode string into "ports[1].number" (integer))"},
      {"inline member", R"({"by_name":{"k":{"number":true}}})",
       R"(json: cannot decode boolean into "by_name.k.number" (integer))"},
      {"record of the wrong type", R"({"primary":[]})", R"(json: cannot decode array into "primary" (object))"},
      {"top", R"(7)", R"(json: cannot decode number 7 into value (object))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Listing> got = Decode<Listing>(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_EQ(got->ports.size(), 1U);
      EXPECT_EQ(got->ports[0].name, "x");
      ASSERT_TRUE(got->primary.has_value());
      EXPECT_EQ(got->primary->name, "p");
      EXPECT_EQ(got->by_name.at("k").port.number, 3);
      EXPECT_EQ(got->by_name.at("k").comment, "c");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Into an existing value: missing keys keep members, null keeps a record.
  Port p{"keep", 9};
  // Only number is overwritten, from 9 to 10; the null leaves name at "keep" instead of clearing
  // it.
  ASSERT_TRUE(DecodeInto(R"({"number":10,"name":null})", p).has_value());
  EXPECT_EQ(p.name, "keep");
  EXPECT_EQ(p.number, 10);
}

}  // namespace
}  // namespace quenzo::core::json
