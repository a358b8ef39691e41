// The answers of the JSON API. Every JSON answer goes through WriteJSON: one
// compact JSON value and a newline, with <, > and & escaped inside strings.
// Small ad-hoc objects (error and success answers) list their members in
// ascending byte order of their keys; records keep their declared order.
//
// Three answer styles share these helpers:
//   F: errors {"error":true,"message":...} (WriteError), successes the record
//      or {"success":true,...} (SuccessBody);
//   S: errors {"error":<text>} (WriteTextError), successes the record or
//      {"status":<word>} (StatusBody);
//   P: errors as plain text (PlainTextError), successes through WriteJSON.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/message.h"
#include "core/json.h"

namespace quenzo::api {

using core::json::Value;

// Replaces every value of a header.
void SetHeader(Response& w, std::string_view key, std::string_view value);

// An object whose members are written in ascending byte order of their keys.
Value SortedObject(std::initializer_list<std::pair<std::string_view, Value>> members);

// {"error":true,"message":message}
Value FlaggedErrorBody(std::string_view message);
// {"success":true} and the members given, all in key order.
Value SuccessBody(std::initializer_list<std::pair<std::string_view, Value>> members = {});
// {"error":message}: the error object of style S.
Value TextErrorBody(std::string_view message);
// {"status":word}
Value StatusBody(std::string_view word);

// The value as one compact line of JSON followed by "\n", in the forms above;
// empty when it cannot be encoded.
std::string EncodeJSON(const Value& v);

// Sets "Content-Type" to "application/json", the status, and the body: the
// value as one compact line of JSON followed by "\n".
void WriteJSON(Response& w, int status, const Value& v);

// A value that carries its answer body already encoded (a listing its
// manager keeps while nothing it shows changes): EncodedJSON() is exactly
// what WriteJSON would write for it, compact JSON and one newline.
template <class T>
concept EncodedAnswer = requires(const T& v) {
  { v.EncodedJSON() } -> std::convertible_to<std::string_view>;
};

// WriteJSON's headers and status with a body encoded already.
void WriteEncodedJSON(Response& w, int status, std::string_view body);
// The same with a body that owner keeps alive and nobody changes: sent
// without a copy (Response::body_owner); with fd, the body is also that
// descriptor's whole content (Response::fixed_body_fd).
void WriteSharedJSON(Response& w, int status, std::string_view body, std::shared_ptr<const void> owner, int fd = -1);

// WriteJSON's headers and status with a body encoded already, taken over.
void WriteJSONText(Response& w, int status, std::string body);

// EncodeJSON(ToValue(v)) of an encodable value (a record, a list or map of
// records...), written straight from its fields, without the value tree.
template <class T>
std::string EncodeAnswer(const T& v) {
  std::string body;
  try {
    // A usual answer fits: one allocation for it rather than one per
    // doubling of a growing body.
    body.reserve(256);
    core::json::Writer out(body);
    out.WholeFloatsAsIntegers(true);
    core::json::Write(out, v);
    body.push_back('\n');
  } catch (const std::exception&) {
    body.clear();  // as EncodeJSON: the body is lost, the status goes out
  }
  return body;
}

// WriteJSON of a record declared with QUENZO_JSON_FIELDS (or any encodable value).
template <class T>
requires(!std::is_convertible_v<const T&, const Value&> && !EncodedAnswer<T>) void WriteJSON(Response& w, int status,
                                                                                             const T& v) {
  WriteJSONText(w, status, EncodeAnswer(v));
}

// WriteJSON of a value that brings its own encoding; when the value can
// share it (EncodedOwner: what keeps the encoded text alive), the body is
// sent without a copy, and when the text is also a file's whole content
// (EncodedFile: its descriptor, or -1), straight from that file.
template <EncodedAnswer T>
void WriteJSON(Response& w, int status, const T& v) {
  if constexpr (requires { v.EncodedOwner(); }) {
    std::string_view body = v.EncodedJSON();
    int fd = -1;
    if constexpr (requires { v.EncodedFile(); }) {
      fd = v.EncodedFile();
    }
    WriteSharedJSON(w, status, body, v.EncodedOwner(), fd);
  } else {
    WriteEncodedJSON(w, status, v.EncodedJSON());
  }
}

// The status of a manager's error, by its own kind (not its causes'): 404
// for what names nothing (ErrorKind::kNotFound), 400 for a refused value (kInvalid), 409 for a
// conflict with what is stored (kConflict), `otherwise` for the rest (a
// failure of the host or of a file, not of the request).
int ErrorStatus(const core::Error& e, int otherwise = 500);

// The message of a request body that did not decode: when the refusal is of
// one member, the route's words for it ("invalid request body") and the
// decoder's reason, which names the member ("comment must not contain
// control characters", "json: comment is a text of 300 bytes, more than
// 256", "json: cannot decode string into \"port\" (integer)"); a body that
// is no JSON at all gets the route's words for a body it cannot read
// (`unread`: the same words unless given, or the route's "name is
// required").
std::string BodyRefusal(const core::Error& why, std::string_view lead = "invalid request body",
                        std::string_view unread = {});

// Lists longer than this go out as a produced body (WriteJSONList).
inline constexpr std::size_t kStreamedListItems = 512;

// WriteJSON of a list of records, byte for byte. A long one is written piece
// by piece as a produced body (Response::producer): its whole text is never
// held, and the text goes out while the rest is written.
template <class T>
void WriteJSONList(Response& w, int status, std::vector<T> items) {
  if (items.size() <= kStreamedListItems) {
    WriteJSON(w, status, items);
    return;
  }
  w.headers.Remove("Content-Length");
  SetHeader(w, "Content-Type", "application/json");
  w.status = status;
  w.body.clear();
  auto list = std::make_shared<const std::vector<T>>(std::move(items));
  w.producer = [list](BodySink& sink) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string piece;
    try {
      piece.reserve(kPiece + kPiece / 4);
      core::json::Writer out(piece);
      out.WholeFloatsAsIntegers(true);
      out.BeginArray();
      for (const T& item : *list) {
        core::json::Write(out, item);
        if (piece.size() >= kPiece) {
          if (!sink.Write(piece)) {
            return false;
          }
          piece.clear();
        }
      }
      out.EndArray();
      piece.push_back('\n');
    } catch (const std::exception&) {
      return false;  // what WriteJSON would have failed on as a whole
    }
    return sink.Write(piece);
  };
}

// WriteJSON of FlaggedErrorBody.
void WriteError(Response& w, int status, std::string_view message);
// WriteJSON of TextErrorBody.
void WriteTextError(Response& w, int status, std::string_view message);

// "Content-Type" "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff", no "Content-Length" set before, the status, and the message
// followed by one newline.
void PlainTextError(Response& w, int status, std::string_view message);

// The error answer of each style: F's (WriteError), S's (WriteTextError)
// and P's (PlainTextError). The shared route helpers answer in their
// area's own.
enum class ErrorShape { kFlagged, kText, kPlain };

// The error answer of that shape.
void WriteErrorAs(Response& w, ErrorShape shape, int status, std::string_view message);

// The web handler's answer to a name that is no file: PlainTextError 404
// "404 page not found". Serves every unmatched request until the web
// interface is built in.
void NotFound(Request& r, Response& w);

}  // namespace quenzo::api
