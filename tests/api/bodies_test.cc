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

}  // namespace
}  // namespace quenzo::api
