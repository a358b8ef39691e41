/*
 * Checks how DeleteRecord and SetRecordState turn a hand-built request into an HTTP answer,
 * without a router or a server. Each call gets a RecordAnswers that sets the wording, and a
 * callback standing in for the manager, which either succeeds or returns a prepared error. The
 * first test runs a table of cases and compares status, body and content type, plus what the
 * callback received. The second covers the optional amend hook of SetRecordState.
 */
#include "api/record_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenzo::api {
namespace {

// Setting missing is what makes an empty id a 400; with the default answers the empty id goes on
// to the manager. BareSuccess leaves both id and flag out of the body.
constexpr RecordAnswers kPlainBare{
    .shape = ErrorShape::kPlain, .missing = "missing instance ID", .success = &BareSuccess};
// The key serves twice: the id is read from the path value "name" and answered under "name", as in
// "name":"wg0".
constexpr RecordAnswers kByName{.key = "name"};
// The status function overrides the one derived from the error's kind, so a NotFound answers 400
// here, not 404. kText is still JSON, with the message itself as the value of "error".
constexpr RecordAnswers kAlways400{.shape = ErrorShape::kText, .status = [](const core::Error&) { return 400; }};

// The delete and state routes of every area: the empty id (where the area
// refuses one) and the state body are refused before the manager is asked,
// a manager's refusal answers by its kind in the area's shape, a success
// names the record and the flag as it was read.
TEST(RecordRoutes, AnswerEachOutcomeInTheAreaShape) {
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string what;
    RecordAnswers answers;
    std::optional<StateKey> state;  // none: the delete route
    std::string id;                 // the path value under answers.key
    std::string body;
    std::optional<core::Error> refusal;  // what the manager answers
    int status;
    std::string answer;
    std::string content_type;
    std::optional<bool> flag_seen;  // what the manager got; none: not asked
  };
  // The flag follows the route's StateKey, not the word in the body: {"disabled":true} gives true
  // under kDisabled, but false under kEnabled, answered as "enabled":false.
  const std::vector<Case> cases = {
      {"deleted", {}, std::nullopt, "r1", "", std::nullopt, 200, "{\"id\":\"r1\",\"success\":true}\n", json, false},
      {"unknown id",
       {},
       std::nullopt,
       "r9",
       "",
       core::NotFound("route %q not found", "r9"),
       404,
       "{\"error\":true,\"message\":\"route \\\"r9\\\" not found\"}\n",
       json,
       false},
      {"refused value",
       {},
       std::nullopt,
       "r1",
       "",
       core::Invalid("route r1 is in use"),
       400,
       "{\"error\":true,\"message\":\"route r1 is in use\"}\n",
       json,
       false},
      {"host failure",
       {},
       std::nullopt,
       "r1",
       "",
       core::Error("ip: exit status 2"),
       500,
       "{\"error\":true,\"message\":\"ip: exit status 2\"}\n",
       json,
       false},
      {"empty id refused", kPlainBare, std::nullopt, "", "", std::nullopt, 400, "missing instance ID\n", text,
       std::nullopt},
      {"empty id asked",
       {},
       std::nullopt,
       "",
       "",
       core::NotFound("route not found"),
       404,
       "{\"error\":true,\"message\":\"route not found\"}\n",
       json,
       false},
      {"bare success", kPlainBare, StateKey::kDisabled, "v1", R"({"disabled":true})", std::nullopt, 200,
       "{\"success\":true}\n", json, true},
      {"switched off",
       {},
       StateKey::kDisabled,
       "r1",
       R"({"disabled":true})",
       std::nullopt,
       200,
       "{\"disabled\":true,\"id\":\"r1\",\"success\":true}\n",
       json,
       true},
      {"other key, by name", kByName, StateKey::kEnabled, "wg0", R"({"disabled":true})", std::nullopt, 200,
       "{\"enabled\":false,\"name\":\"wg0\",\"success\":true}\n", json, false},
      {"state not stated",
       {},
       StateKey::kDisabled,
       "r1",
       "{}",
       std::nullopt,
       400,
       "{\"error\":true,\"message\":\"\\\"disabled\\\" is required: true or false\"}\n",
       json,
       std::nullopt},
      {"empty id before the body", kPlainBare, StateKey::kDisabled, "", "", std::nullopt, 400, "missing instance ID\n",
       text, std::nullopt},
      {"area's own status", kAlways400, StateKey::kEnabled, "c1", R"({"enabled":true})",
       core::NotFound("client c1 not found"), 400, "{\"error\":\"client c1 not found\"}\n", json, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r("POST", "/api/records/x", {}, c.body);
    // No router runs here, so the id must be put in by hand under the key the answers name.
    r.path_values.Add(std::string(c.answers.key), c.id);
    Response w;
    // Stays empty unless the callback runs, which tells "not asked" apart from "asked with false".
    std::optional<bool> seen;
    std::string seen_id;
    const auto outcome = [&]() -> core::Result<void> {
      if (c.refusal) {
        return core::Fail(*c.refusal);
      }
      return {};
    };
    if (c.state) {
      SetRecordState(r, w, c.answers, *c.state, [&](std::string_view id, bool flag) {
        seen = flag;
        seen_id = id;
        return outcome();
      });
    } else {
      DeleteRecord(r, w, c.answers, [&](std::string_view id) {
        // A delete carries no flag; false only marks that the callback ran, hence the false in the
        // delete rows that reach it.
        seen = false;
        seen_id = id;
        return outcome();
      });
    }
    EXPECT_EQ(w.status, c.status);
    // Compared byte for byte, so member order, escaping and the final newline all count.
    EXPECT_EQ(w.body, c.answer);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(seen, c.flag_seen);
    // When the request is refused early, seen_id is still empty while the row may hold an id such
    // as "r1", so the ids are compared only after a call.
    if (seen) {
      EXPECT_EQ(seen_id, c.id);
    }
  }
}

TEST(RecordRoutes, AmendAddsToTheSuccessAnswerOnly) {
  // Gets the answer by reference, to change in place, and the record's id.
  const auto amend = [](Value& answer, std::string_view id) {
    answer["not_applied"] = "no host has " + std::string(id);
  };
  // An explicit false counts as a stated flag, unlike the empty object refused in the table above.
  Request r("POST", "/api/firewall/filter/f1/state", {}, R"({"disabled":false})");
  r.path_values.Add("id", "f1");
  Response ok;
  SetRecordState(
      r, ok, {}, StateKey::kDisabled, [](std::string_view, bool) -> core::Result<void> { return {}; }, amend);
  // Added after the success answer's own members.
  EXPECT_EQ(ok.body, "{\"disabled\":false,\"id\":\"f1\",\"success\":true,\"not_applied\":\"no host has f1\"}\n");
  Response refused;
  // The same hook is passed along with a failing callback; had it run, "not_applied" would show up
  // in the error body.
  SetRecordState(
      r, refused, {}, StateKey::kDisabled,
      [](std::string_view, bool) -> core::Result<void> { return core::Fail(core::NotFound("rule f1 not found")); },
      amend);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "{\"error\":true,\"message\":\"rule f1 not found\"}\n");
}

}  // namespace
}  // namespace quenzo::api
