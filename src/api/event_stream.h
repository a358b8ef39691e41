// Server-sent event streams. Every stream of the API is written the same way:
// each event is "data: " + one line of compact JSON + "\n\n", sent to the
// client at once; there are no event names, ids, retry hints or comments.
// A stream lasts while its request's context does: it ends when the client
// goes away (noticed from the socket without waiting for the next write) or
// when the listener's write time-out runs out after the request arrived.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "api/answer.h"
#include "api/context.h"

namespace httplib {
class DataSink;
struct Response;
}  // namespace httplib

namespace quenzo::api {

class EventSink {
 public:
  EventSink(httplib::DataSink* sink, std::shared_ptr<RequestContext> ctx) : sink_(sink), ctx_(std::move(ctx)) {}

  // Sends one event. False once the client cannot be written to any more;
  // the request's context has then ended.
  bool Send(const Value& event);
  template <class T>
    requires(!std::is_convertible_v<const T&, const Value&>)
  bool Send(const T& record) {
    return Send(core::json::ToValue(record));
  }
  // Sends one event whose JSON text is already encoded (one line, no newline).
  bool SendEncoded(std::string_view json);

  // Ends when the client goes away or the time runs out.
  std::stop_token StopToken() { return ctx_->StopToken(); }
  bool Done() { return ctx_->Done(); }
  RequestContext& Context() { return *ctx_; }

 private:
  httplib::DataSink* sink_;
  std::shared_ptr<RequestContext> ctx_;
  std::string buffer_;
};

// Answers the request with an event stream: sets "Content-Type"
// "text/event-stream", "Cache-Control" "no-cache" and "Connection"
// "keep-alive" (the caller may add headers before or after), sends the
// headers with status 200 and then runs `run` on the request's own task with
// the sink; the stream ends when `run` returns. A HEAD request gets the
// headers only.
void StartEventStream(Request& r, httplib::Response& w, std::function<void(EventSink&)> run);

}  // namespace quenzo::api
