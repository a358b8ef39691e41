// Request bodies that many areas' endpoints share.
#pragma once

#include <optional>

#include "api/message.h"
#include "core/json_decl.h"

namespace quenzo::api {

// {"disabled": true|false}: the body of the state routes.
struct DisabledStateBody {
  bool disabled = false;
};
QUENZO_JSON_DECLARE(DisabledStateBody);

// The flag of a state route. An empty body counts as "disabled": false, that
// is, it enables; a body that is there must be one JSON object that decodes,
// or the result is empty (the route answers 400): an unreadable body taken
// for "enable" would switch a record on that its sender meant to switch off.
std::optional<bool> DisabledFlag(const Request& r);

}  // namespace quenzo::api
