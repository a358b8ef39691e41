/*
 * Builds the small JSON objects of error and success answers and puts a status, headers and body
 * into a Response. The object builders all end in BuildSorted, which fixes the member order. A
 * Value is then encoded by EncodeJSON and stored by WriteJSON, while the sibling writers take text
 * that is encoded already. Each writer replaces the status and the content type, so the last one
 * called on a Response decides these.
 */
#include "api/answer.h"

#include <algorithm>
#include <vector>

namespace quenzo::api {

void SetHeader(Response& w, std::string_view key, std::string_view value) { w.headers.Set(key, value); }

namespace {

using Member = std::pair<std::string_view, const Value*>;

// The list holds pointers, so the values must outlive the call. The sort must be stable: equal
// keys stay in the order given, which lets the later one win below. Members b=1, a=2, b=3 become
// {"a":2,"b":3}.
Value BuildSorted(std::vector<Member>& members) {
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  Value out = Value::object();
  for (const auto& [k, v] : members) {
    out[std::string(k)] = *v;  // a repeated key keeps its last value
  }
  return out;
}

}  // namespace

Value SortedObject(std::initializer_list<std::pair<std::string_view, Value>> members) {
  std::vector<Member> list;
  list.reserve(members.size());
  for (const auto& [k, v] : members) {
    list.emplace_back(k, &v);
  }
  return BuildSorted(list);
}

Value FlaggedErrorBody(std::string_view message) {
  return SortedObject({{"error", true}, {"message", std::string(message)}});
}

Value SuccessBody(std::initializer_list<std::pair<std::string_view, Value>> members) {
  // Static because the list keeps only a pointer to it.
  static const Value kTrue = true;
  std::vector<Member> list;
  list.reserve(members.size() + 1);
  // Goes in first, so a "success" given by the caller comes after it in the stable sort and
  // replaces it.
  list.emplace_back("success", &kTrue);
  for (const auto& [k, v] : members) {
    list.emplace_back(k, &v);
  }
  return BuildSorted(list);
}

Value TextErrorBody(std::string_view message) { return SortedObject({{"error", std::string(message)}}); }

Value StatusBody(std::string_view word) { return SortedObject({{"status", std::string(word)}}); }

std::string EncodeJSON(const Value& v) { return EncodeAnswer(v); }

void WriteJSON(Response& w, int status, const Value& v) {
  // An encoding failure loses the body; the status still goes out.
  std::string body = EncodeJSON(v);
  // A length set earlier would describe another body than the one stored here.
  w.headers.Remove("Content-Length");
  w.headers.SetFixed("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(body);
}

void WriteJSONText(Response& w, int status, std::string body) {
  w.headers.Remove("Content-Length");
  w.headers.SetFixed("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(body);
}

void WriteEncodedJSON(Response& w, int status, std::string_view body) {
  w.headers.Remove("Content-Length");
  w.headers.SetFixed("Content-Type", "application/json");
  w.status = status;
  w.body.assign(body);
}

void WriteSharedJSON(Response& w, int status, std::string_view body, std::shared_ptr<const void> owner, int fd) {
  w.headers.Remove("Content-Length");
  w.headers.SetFixed("Content-Type", "application/json");
  w.status = status;
  // The text is only referred to through fixed_body, so an own body left from before is emptied.
  w.body.clear();
  w.fixed_body = body;
  w.body_owner = std::move(owner);
  w.fixed_body_fd = fd;
}

// With the lead "invalid request body" and the reason "comment must not contain control
// characters", the two are joined by ": ". An error that names no member is answered without its
// reason.
std::string BodyRefusal(const core::Error& why, std::string_view lead, std::string_view unread) {
  if (!core::json::NamesAMember(why)) {
    return std::string(unread.empty() ? lead : unread);
  }
  std::string out(lead);
  out += ": ";
  out += why.Message();
  return out;
}

int ErrorStatus(const core::Error& e, int otherwise) {
  // Only the error's own kind counts: a failure that merely wraps a
  // refusal (a file the host wrote that a program then refused) is no
  // fault of the request.
  switch (e.Kind()) {
    case core::ErrorKind::kNotFound:
      return 404;
    case core::ErrorKind::kInvalid:
      return 400;
    case core::ErrorKind::kConflict:
      return 409;
    default:
      return otherwise;
  }
}

void WriteError(Response& w, int status, std::string_view message) { WriteJSON(w, status, FlaggedErrorBody(message)); }

void WriteTextError(Response& w, int status, std::string_view message) { WriteJSON(w, status, TextErrorBody(message)); }

void PlainTextError(Response& w, int status, std::string_view message) {
  w.headers.Remove("Content-Length");
  w.headers.SetFixed("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, from the message.
  w.headers.SetFixed("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(message);
  w.body.push_back('\n');
}

void WriteErrorAs(Response& w, ErrorShape shape, int status, std::string_view message) {
  switch (shape) {
    case ErrorShape::kFlagged:
      WriteError(w, status, message);
      return;
    case ErrorShape::kText:
      WriteTextError(w, status, message);
      return;
    case ErrorShape::kPlain:
      PlainTextError(w, status, message);
      return;
  }
}

void NotFound(Request&, Response& w) { PlainTextError(w, 404, "404 page not found"); }

}  // namespace quenzo::api
