// Request bodies that many areas' endpoints share.
#pragma once

#include "api/message.h"
#include "core/error.h"
#include "core/json.h"

namespace quenzo::api {

// The key a state route's body carries: most records are switched by
// "disabled", the programs and peers that are switched on by "enabled".
enum class StateKey { kDisabled, kEnabled };

// The value of `key` in the body of a state route (the other members, such
// as a peer's interface and key, are the route's own). The body is one JSON
// object giving the key true or false. One that gives the other key instead
// is read as its inverse ({"enabled":true} is "disabled": false), and one
// that gives both must have them agree. Anything else is refused naming the
// key (ErrorKind::kInvalid): an empty body, {}, null, a value that is no
// boolean, a body that is no object. A state the sender did not state is
// never guessed: a guess of false reads a body written for the other key
// as its opposite and switches a tunnel off that was meant to stay on.
core::Result<bool> StateFlag(const Request& r, StateKey key);

// The same for a body with members of the route's own, decoded into rest:
// a refusal of one of them (a text with a control character) comes first,
// naming it, as from any body.
template <class T>
core::Result<bool> StateFlag(const Request& r, StateKey key, T& rest) {
  core::Result<bool> flag = StateFlag(r, key);
  if (auto parsed = core::json::ParseBody(r.body); parsed && parsed->is_object()) {
    if (auto decoded = core::json::FromValue(*parsed, rest); !decoded) {
      return core::Fail(std::move(decoded).error());
    }
  }
  return flag;
}

}  // namespace quenzo::api
