/*
 * Turns an unusable request body into a 400 answer, and reads the on/off flag of a state route
 * from a JSON body. StateFlag rules out an empty body, text that does not parse and a value that
 * is no object, in that order, then decodes both keys as optionals, so an absent key stays
 * distinct from false. It returns its refusals as errors and writes no response itself.
 */
#include "api/bodies.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/strings.h"

namespace quenzo::api {
namespace {

struct StateKeys {
  std::optional<bool> disabled;
  std::optional<bool> enabled;
};
QUENZO_JSON_FIELDS(StateKeys, F("disabled", &StateKeys::disabled), F("enabled", &StateKeys::enabled));

}  // namespace

void RefuseBody(Response& w, const core::Error& why, const BodyAnswer& how) {
  if (how.always_reason) {
    std::string message(how.lead);
    message += ": ";
    message += why.Message();
    WriteErrorAs(w, how.shape, 400, message);
    return;
  }
  WriteErrorAs(w, how.shape, 400, BodyRefusal(why, how.lead, how.unread));
}

std::string_view StateKeyName(StateKey key) { return key == StateKey::kDisabled ? "disabled" : "enabled"; }

core::Result<bool> StateFlag(const Request& r, StateKey key) {
  const std::string_view own = StateKeyName(key);
  if (core::TrimSpace(r.body).empty()) {
    return core::Fail(core::Invalid("\"%s\" is required: true or false", own));
  }
  auto body = core::json::ParseBody(r.body);
  // Has to precede the next test, which replaces any other parse error with a general sentence.
  if (!body && core::json::NamesAMember(body.error())) {
    return core::Fail(std::move(body).error());  // a text that is no UTF-8, named
  }
  if (!body || !body->is_object()) {
    return core::Fail(core::Invalid("the body must be a JSON object giving \"%s\": true or false", own));
  }
  StateKeys keys;
  if (auto decoded = core::json::FromValue(*body, keys); !decoded) {
    return core::Fail(std::move(decoded).error());  // names the member that is no boolean
  }
  // The keys are opposites, so they agree when their values differ:
  // {"disabled":true,"enabled":false} passes, while true for both is refused.
  if (keys.disabled && keys.enabled && *keys.disabled == *keys.enabled) {
    return core::Fail(core::Invalid("\"disabled\" and \"enabled\" disagree: give \"%s\" alone", own));
  }
  if (key == StateKey::kDisabled) {
    if (keys.disabled) {
      return *keys.disabled;
    }
    if (keys.enabled) {
      return !*keys.enabled;
    }
  } else {
    if (keys.enabled) {
      return *keys.enabled;
    }
    if (keys.disabled) {
      return !*keys.disabled;
    }
  }
  return core::Fail(core::Invalid("\"%s\" is required: true or false", own));
}

}  // namespace quenzo::api
