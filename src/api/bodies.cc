#include "api/bodies.h"

#include "core/json.h"

namespace quenzo::api {

QUENZO_JSON_DEFINE(DisabledStateBody, F("disabled", &DisabledStateBody::disabled));

bool DisabledFlag(const Request& r) {
  DisabledStateBody body;
  (void)core::json::DecodeInto(r.body, body);
  return body.disabled;
}

}  // namespace quenzo::api
