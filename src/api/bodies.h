// Request bodies that many areas' endpoints share.
#pragma once

#include "api/message.h"
#include "core/json_decl.h"

namespace quenzo::api {

// {"disabled": true|false}: the body of the state routes.
struct DisabledStateBody {
  bool disabled = false;
};
QUENZO_JSON_DECLARE(DisabledStateBody);

// The state routes read the flag leniently: a body that is empty, not JSON or
// of the wrong shape counts as "disabled": false, that is, it enables.
bool DisabledFlag(const Request& r);

}  // namespace quenzo::api
