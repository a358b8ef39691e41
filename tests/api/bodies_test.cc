#include "api/bodies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenzo::api {
namespace {

using ::testing::HasSubstr;

// The flag a state body gives for each route key, or the key its refusal
// must name.
TEST(StateFlag, ReadsItsKeyOrTheOtherAsTheInverseAndNeverGuesses) {
  struct Case {
    std::string body;
    std::optional<bool> disabled;    // the value under "disabled"; none: refused
    std::optional<bool> enabled;     // the value under "enabled"; none: refused
    std::string named_for_disabled;  // what the refusals name
    std::string named_for_enabled;
  };
  const std::vector<Case> cases = {
      {R"({"disabled":true})", true, false, "", ""},
      {R"({"disabled":false})", false, true, "", ""},
      {R"({"enabled":true})", false, true, "", ""},
      {R"({"enabled":false})", true, false, "", ""},
      {R"({"Enabled":false})", true, false, "", ""},
      {R"({"disabled":false,"enabled":true})", false, true, "", ""},
      {R"({"interface":"wg0","public_key":"k","enabled":true})", false, true, "", ""},
      // Nothing stated: never read as false.
      {"", std::nullopt, std::nullopt, "\"disabled\" is required", "\"enabled\" is required"},
      {"{}", std::nullopt, std::nullopt, "\"disabled\" is required", "\"enabled\" is required"},
      {R"({"state":"up"})", std::nullopt, std::nullopt, "\"disabled\" is required", "\"enabled\" is required"},
      {R"({"disabled":null})", std::nullopt, std::nullopt, "\"disabled\" is required", "\"enabled\" is required"},
      // Wrong types name the member that holds one.
      {R"({"disabled":"true"})", std::nullopt, std::nullopt, "\"disabled\" (boolean)", "\"disabled\" (boolean)"},
      {R"({"enabled":1})", std::nullopt, std::nullopt, "\"enabled\" (boolean)", "\"enabled\" (boolean)"},
      // Both, saying opposite things.
      {R"({"disabled":true,"enabled":true})", std::nullopt, std::nullopt, "disagree", "disagree"},
      // No object.
      {"true", std::nullopt, std::nullopt, "\"disabled\": true or false", "\"enabled\": true or false"},
      {"[false]", std::nullopt, std::nullopt, "\"disabled\": true or false", "\"enabled\": true or false"},
      {"{disabled:", std::nullopt, std::nullopt, "\"disabled\": true or false", "\"enabled\": true or false"},
      {"{\"comment\":\"\xff\",\"disabled\":true}", std::nullopt, std::nullopt, "comment is not valid UTF-8",
       "comment is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Request r("POST", "/api/routes/route-1/state", {}, c.body);
    const auto disabled = StateFlag(r, StateKey::kDisabled);
    const auto enabled = StateFlag(r, StateKey::kEnabled);
    if (c.disabled) {
      ASSERT_TRUE(disabled.has_value()) << disabled.error().Message();
      EXPECT_EQ(*disabled, *c.disabled);
    } else {
      ASSERT_FALSE(disabled.has_value());
      EXPECT_TRUE(disabled.error().Is(core::ErrorKind::kInvalid));
      EXPECT_THAT(disabled.error().Message(), HasSubstr(c.named_for_disabled));
    }
    if (c.enabled) {
      ASSERT_TRUE(enabled.has_value()) << enabled.error().Message();
      EXPECT_EQ(*enabled, *c.enabled);
    } else {
      ASSERT_FALSE(enabled.has_value());
      EXPECT_THAT(enabled.error().Message(), HasSubstr(c.named_for_enabled));
    }
  }
}

struct PortBody {
  std::string comment;
  int port = 0;
};
QUENZO_JSON_FIELDS(PortBody, F("comment", &PortBody::comment), F("port", &PortBody::port));

// Each kind of refused body answers 400 in the route's shape and words: a
// member of the wrong type or too long is named, a body that is no JSON
// gets the route's words alone (or, in the "Invalid JSON" form, the
// parser's reason); an empty body is refused unless the route's is
// optional, and then leaves the value as it was.
TEST(ReadBody, RefusesEachBodyKindInTheRouteShapeNamingTheMember) {
  const std::string long_text(300, 'x');
  struct Case {
    std::string what;
    std::string body;
    BodyAnswer how;
    std::string answer;        // the whole answer body; empty: decoded
    std::string content_type;  // of a refusal
    int port = 0;              // what a decoded body holds
  };
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"decoded", R"({"port":53})", {}, "", "", 53},
      {"wrong type",
       R"({"port":"x"})",
       {},
       "{\"error\":true,\"message\":\"invalid request body: json: cannot decode string into \\\"port\\\" "
       "(integer)\"}\n",
       json},
      {"too long",
       "{\"comment\":\"" + long_text + "\"}",
       {},
       "{\"error\":true,\"message\":\"invalid request body: json: comment is a text of 300 bytes, more than "
       "256\"}\n",
       json},
      {"raised bound",
       "{\"comment\":\"" + long_text + "\",\"port\":7}",
       {.limits = core::json::kDefaultLimits},
       "",
       "",
       7},
      {"no JSON", "{port:", {}, "{\"error\":true,\"message\":\"invalid request body\"}\n", json},
      {"no JSON, own words",
       "{port:",
       {.lead = "Invalid request payload", .unread = "port is required"},
       "{\"error\":true,\"message\":\"port is required\"}\n",
       json},
      {"empty", "", {}, "{\"error\":true,\"message\":\"invalid request body\"}\n", json},
      {"empty, optional", " \n", {.may_be_empty = true}, "", "", 9},
      {"bad, optional",
       "[1]",
       {.may_be_empty = true},
       "{\"error\":true,\"message\":\"invalid request body: json: cannot decode array into value (object)\"}\n",
       json},
      {"text shape, reason always", "{port:", kInvalidJSON, "", json},
      {"text shape, member", R"({"port":"x"})", kInvalidJSON,
       "{\"error\":\"Invalid JSON: json: cannot decode string into \\\"port\\\" (integer)\"}\n", json},
      {"plain shape",
       R"({"port":"x"})",
       {.shape = ErrorShape::kPlain},
       "invalid request body: json: cannot decode string into \"port\" (integer)\n",
       text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Request r("POST", "/api/probe", {}, c.body);
    Response w;
    PortBody probe{.comment = "", .port = 9};
    const bool read = ReadBodyInto(r, w, probe, c.how);
    if (c.content_type.empty()) {
      ASSERT_TRUE(read) << w.body;
      EXPECT_EQ(probe.port, c.port);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type);
    if (c.answer.empty()) {
      // The parser's own words follow the lead, whatever they are.
      EXPECT_THAT(w.body, ::testing::StartsWith("{\"error\":\"Invalid JSON: "));
      EXPECT_GT(w.body.size(), std::string_view("{\"error\":\"Invalid JSON: \"}\n").size());
    } else {
      EXPECT_EQ(w.body, c.answer);
    }
  }
  // ReadBody starts from a value-initialised record.
  const Request r("POST", "/api/probe", {}, R"({"comment":"c"})");
  Response w;
  const auto probe = ReadBody<PortBody>(r, w);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->port, 0);
  EXPECT_EQ(probe->comment, "c");
}

}  // namespace
}  // namespace quenzo::api
