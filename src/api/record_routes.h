// The routes that act on one stored record their path names: delete it,
// switch it on or off. Each area says once how its answers look (its error
// shape, the path value, the status of a manager's error, its success
// answer) in a RecordAnswers; the order of the checks is the same for all:
// an empty path value (where the area refuses one), then the state body,
// then the manager.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/message.h"
#include "core/error.h"

namespace quenzo::api {

// What a route did, for its success answer.
struct RecordDone {
  std::string_view key = {};   // the member naming the record: "id", "name"
  std::string_view id = {};    // the record's path value
  std::string_view flag = {};  // after a state change "disabled" or "enabled"; empty after a delete
  bool value = false;          // the flag's new value
};

// {"success":true,key:id} and, after a state change, flag:value.
Value NamedSuccess(const RecordDone& done);
// {"success":true}
Value BareSuccess(const RecordDone& done);

struct RecordAnswers {
  ErrorShape shape = ErrorShape::kFlagged;
  // The path value naming the record.
  std::string_view key = "id";
  // The 400 text for an empty path value; empty: the manager is asked
  // (and says the record is unknown).
  std::string_view missing = {};
  // The status of a manager's error; null: ErrorStatus.
  int (*status)(const core::Error&) = nullptr;
  Value (*success)(const RecordDone&) = &NamedSuccess;
};

namespace record_detail {
// The path value into id; false after answering 400 for an empty one.
bool PathID(const Request& r, Response& w, const RecordAnswers& a, std::string& id);
// The answer to the manager's refusal.
void Refuse(Response& w, const RecordAnswers& a, const core::Error& e);
}  // namespace record_detail

// Deletes the record the path names: remove(id) returns a core::Result.
template <class Remove>
void DeleteRecord(Request& r, Response& w, const RecordAnswers& a, Remove remove) {
  std::string id;
  if (!record_detail::PathID(r, w, a, id)) {
    return;
  }
  if (auto done = remove(std::string_view(id)); !done) {
    record_detail::Refuse(w, a, done.error());
    return;
  }
  WriteJSON(w, 200, a.success(RecordDone{.key = a.key, .id = id}));
}

// Switches the record the path names by the state body's flag (StateFlag):
// set(id, flag) returns a core::Result. amend, where given, adds to the
// success answer: amend(answer, id).
template <class Set, class Amend = std::nullptr_t>
void SetRecordState(Request& r, Response& w, const RecordAnswers& a, StateKey key, Set set, Amend amend = nullptr) {
  std::string id;
  if (!record_detail::PathID(r, w, a, id)) {
    return;
  }
  const auto flag = StateFlag(r, key);
  if (!flag) {
    WriteErrorAs(w, a.shape, 400, flag.error().Message());
    return;
  }
  if (auto done = set(std::string_view(id), *flag); !done) {
    record_detail::Refuse(w, a, done.error());
    return;
  }
  Value answer = a.success(RecordDone{.key = a.key, .id = id, .flag = StateKeyName(key), .value = *flag});
  if constexpr (!std::is_null_pointer_v<Amend>) {
    amend(answer, std::string_view(id));
  }
  WriteJSON(w, 200, answer);
}

}  // namespace quenzo::api
