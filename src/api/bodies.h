// Request bodies that many areas' endpoints share.
#pragma once

#include <optional>
#include <string_view>

#include "api/answer.h"
#include "api/message.h"
#include "core/error.h"
#include "core/json.h"
#include "core/strings.h"

namespace quenzo::api {

// How a route refuses a body that does not decode: 400 in its area's error
// shape, with BodyRefusal's words (the lead, and the decoder's reason when
// it names a member; `unread` for a body that is no JSON at all).
struct BodyAnswer {
  ErrorShape shape = ErrorShape::kFlagged;
  std::string_view lead = "invalid request body";
  std::string_view unread = {};
  // The decoder's reason follows the lead whatever it names: "Invalid
  // JSON: " and the parser's words.
  bool always_reason = false;
  // A body that is empty (or white space) leaves the value as it was: the
  // route's body is optional. One that is there must decode.
  bool may_be_empty = false;
  // The bounds of what the body may hold; a route whose texts are long
  // (a certificate, a filter's rule text) raises them.
  core::json::Limits limits = core::json::kBodyLimits;
};

// The style S routes' words: {"error":"Invalid JSON: <reason>"}.
inline constexpr BodyAnswer kInvalidJSON{.shape = ErrorShape::kText, .lead = "Invalid JSON", .always_reason = true};

// Answers 400 for a body refused with `why`, as `how` words it.
void RefuseBody(Response& w, const core::Error& why, const BodyAnswer& how = {});

// Decodes the request body into out (what the body leaves unsaid keeps
// out's value); false after answering 400.
template <class T>
bool ReadBodyInto(const Request& r, Response& w, T& out, const BodyAnswer& how = {}) {
  if (how.may_be_empty && core::TrimSpace(r.body).empty()) {
    return true;
  }
  if (auto decoded = core::json::DecodeBodyInto(r.body, out, how.limits); !decoded) {
    RefuseBody(w, decoded.error(), how);
    return false;
  }
  return true;
}

// The request body as a value-initialised T; nothing after answering 400.
template <class T>
std::optional<T> ReadBody(const Request& r, Response& w, const BodyAnswer& how = {}) {
  std::optional<T> out(std::in_place);
  if (!ReadBodyInto(r, w, *out, how)) {
    return std::nullopt;
  }
  return out;
}

// The key a state route's body carries: most records are switched by
// "disabled", the programs and peers that are switched on by "enabled".
enum class StateKey { kDisabled, kEnabled };

// The key's name in a body: "disabled", "enabled".
std::string_view StateKeyName(StateKey key);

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
