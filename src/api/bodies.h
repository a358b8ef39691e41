// Request bodies that many areas' endpoints share.
#pragma once

#include "api/message.h"
#include "core/json.h"

namespace quenzo::api {

// {"disabled": true|false}: the body of the state routes.
struct DisabledStateBody {
  bool disabled = false;
};
QUENZO_JSON_FIELDS(DisabledStateBody, F("disabled", &DisabledStateBody::disabled));

// The state routes read the flag leniently: a body that is empty, not JSON or
// of the wrong shape counts as "disabled": false, that is, it enables.
inline bool DisabledFlag(const Request& r) {
  DisabledStateBody body;
  (void)core::json::DecodeInto(r.body, body);
  return body.disabled;
}

}  // namespace quenzo::api
