#include "api/bodies.h"

#include "core/json.h"
#include "core/strings.h"

namespace quenzo::api {

QUENZO_JSON_DEFINE(DisabledStateBody, F("disabled", &DisabledStateBody::disabled));

std::optional<bool> DisabledFlag(const Request& r) {
  if (core::TrimSpace(r.body).empty()) {
    return false;
  }
  DisabledStateBody body;
  if (!core::json::DecodeBodyInto(r.body, body)) {
    return std::nullopt;
  }
  return body.disabled;
}

}  // namespace quenzo::api
