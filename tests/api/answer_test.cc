/*
 * Pins the exact bytes, status and headers that the JSON answer writers put into a Response.
 * Expected bodies are mostly literal strings, so key order, escaping, number form and the closing
 * newline all count. Long and shared bodies are gathered with CollectBody before their text is
 * compared. No server or listener takes part.
 */
#include "api/answer.h"
#include "api/collect_body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenzo::api {
namespace {

struct Probe {
  std::string name;
  std::string tag;
  int count = 0;
  double ratio = 0;
};
// The order listed here is the order of the output, and tag is left out of the object when it is
// empty.
QUENZO_JSON_FIELDS(Probe, F("name", &Probe::name), F("tag", &Probe::tag, kOmitEmpty), F("count", &Probe::count),
                   F("ratio", &Probe::ratio));

TEST(Answers, BodiesAreExactBytes) {
  struct Case {
    std::string what;
    Value value;
    std::string body;
  };
  // Keys sort by byte value: Z (0x5A) precedes _ (0x5F), which precedes a (0x61). The whole double
  // 2.0 is expected as 2, while 2.5 keeps its fraction.
  const std::vector<Case> cases = {
      {"flagged error", FlaggedErrorBody("interface eth9 not found"),
       "{\"error\":true,\"message\":\"interface eth9 not found\"}\n"},
      {"escapes", FlaggedErrorBody("a & b <c> \"d\""),
       "{\"error\":true,\"message\":\"a \\u0026 b \\u003cc\\u003e \\\"d\\\"\"}\n"},
      {"success alone", SuccessBody(), "{\"success\":true}\n"},
      {"success in key order", SuccessBody({{"state", "UP"}, {"name", "eth0"}}),
       "{\"name\":\"eth0\",\"state\":\"UP\",\"success\":true}\n"},
      {"success with numbers", SuccessBody({{"mtu", 1500}, {"name", "eth0"}}),
       "{\"mtu\":1500,\"name\":\"eth0\",\"success\":true}\n"},
      {"ascending bytes, not letters", SortedObject({{"b", 1}, {"Z", 2}, {"a", 3}, {"_", 4}}),
       "{\"Z\":2,\"_\":4,\"a\":3,\"b\":1}\n"},
      {"text error", TextErrorBody("Invalid JSON: unexpected end"), "{\"error\":\"Invalid JSON: unexpected end\"}\n"},
      {"status", StatusBody("deleted"), "{\"status\":\"deleted\"}\n"},
      {"whole doubles", SortedObject({{"a", 2.0}, {"b", 2.5}}), "{\"a\":2,\"b\":2.5}\n"},
  };
  for (const auto& c : cases) {
    Response w;
    w.headers.Set("Content-Type", "text/html");  // replaced, not doubled
    WriteJSON(w, 207, c.value);
    EXPECT_EQ(w.status, 207) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(w.headers.Count("Content-Type"), 1u) << c.what;
  }
}

TEST(Answers, RecordsKeepDeclaredOrder) {
  Response w;
  // The empty tag must vanish, and name must stay ahead of count, where sorting by key would
  // reverse them.
  WriteJSON(w, 200, Probe{"z<1>", "", 3, 0.5});
  EXPECT_EQ(w.body, "{\"name\":\"z\\u003c1\\u003e\",\"count\":3,\"ratio\":0.5}\n");
  // Writing to the same Response again must replace the status and body, not append, and an empty
  // vector must give [] rather than null.
  WriteJSON(w, 201, std::vector<Probe>{});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "[]\n");
}

TEST(Answers, ErrorWriters) {
  Response w;
  WriteError(w, 404, "not found");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"not found\"}\n");

  WriteTextError(w, 400, "bad");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"bad\"}\n");

  Response p;
  // The stale length 99 would not fit the 22 bytes written below, so the header has to go.
  p.headers.Set("Content-Length", "99");
  p.headers.Set("Content-Type", "application/json");
  PlainTextError(p, 500, "Streaming unsupported");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.body, "Streaming unsupported\n");
  EXPECT_EQ(p.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(p.headers.Count("Content-Type"), 1u);
  EXPECT_EQ(p.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(p.headers.Has("Content-Length"));
}

// A long list goes out as a produced body with the very bytes WriteJSON
// writes for it whole; a short one is written whole.
TEST(Answers, LongListsAreProducedWithTheSameBytes) {
  // kStreamedListItems + 1 is the shortest list expected to get a producer; 0 covers the empty
  // array.
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, kStreamedListItems + 1, std::size_t{20000}}) {
    SCOPED_TRACE(n);
    std::vector<Probe> list;
    for (std::size_t i = 0; i < n; ++i) {
      // Every third record (0, 3, 6) omits its tag, and the ratio alternates between whole and
      // fractional (1 gives 0.5, 2 gives 1), so both forms are compared.
      list.push_back(Probe{"p<" + std::to_string(i) + ">&", i % 3 ? "t" : "", static_cast<int>(i), 0.5 * i});
    }
    Response whole;
    WriteJSON(whole, 200, list);
    Response produced;
    WriteJSONList(produced, 200, list);
    EXPECT_EQ(static_cast<bool>(produced.producer), n > kStreamedListItems);
    ASSERT_TRUE(CollectBody(produced));
    EXPECT_EQ(produced.status, 200);
    EXPECT_EQ(produced.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(produced.body, whole.body);
  }
}

// A shared encoded body is sent without a copy: the answer points into the
// owner's text and keeps it alive.
TEST(Answers, SharedBodiesAreNotCopied) {
  auto text = std::make_shared<const std::string>("[1,2,3]\n");
  Response w;
  WriteSharedJSON(w, 200, *text, text);
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(w.fixed_body.data(), text->data());
  EXPECT_EQ(w.body_owner.get(), text.get());
  std::weak_ptr<const std::string> weak = text;
  // Drops the test's own reference, so the CollectBody below reads text that w alone keeps alive.
  text.reset();
  EXPECT_FALSE(weak.expired()) << "the answer holds the text";
  ASSERT_TRUE(CollectBody(w));
  EXPECT_EQ(w.body, "[1,2,3]\n");
}

}  // namespace
}  // namespace quenzo::api
