// Server-sent event streams. Every stream of the API is written the same way:
// each event is "data: " + one line of compact JSON + "\n\n", sent to the
// client as it comes; there are no event names, ids, retry hints or comments.
//
// A handler answers with StartEventStream and returns at once; it hands the
// stream to a producer (a subscription callback, a thread reading a child
// process's lines) that feeds it from any thread. No thread waits for the
// client: the listener writes what was sent from the connection's own task.
// The stream ends when the client goes away (noticed from the socket at
// once), when the request's deadline (the write time-out) passes, when the
// client falls too far behind, or when the producer closes it; OnEnd
// callbacks then release the producer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer.h"
#include "api/message.h"

namespace quenzo::api {

class EventStream {
 public:
  // Unsent events beyond this many bytes end the stream: its client does not
  // keep up.
  static constexpr std::size_t kMaxPending = 1u << 20;

  explicit EventStream(std::shared_ptr<RequestContext> ctx);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // --- producer side: any thread; nothing here waits for the client ---

  // Queues one event. False once the stream has ended or was closed: the
  // producer should stop.
  bool Send(const Value& event);
  template <class T>
  requires(!std::is_convertible_v<const T&, const Value&>) bool Send(const T& record) {
    return Send(core::json::ToValue(record));
  }
  // Queues one event whose JSON text is already encoded (one line).
  bool SendEncoded(std::string_view json);
  // No more events: the stream ends once what was queued is written.
  void Close();

  // True once the stream ended (client gone, deadline, overflow) or closed.
  bool Done() const;
  // Stopped when the stream ends.
  std::stop_token StopToken() const { return ended_.get_token(); }
  // Runs fn once when the stream ends, on the thread that ends it (at once
  // when it has ended already). It must not block and must not call OnEnd.
  void OnEnd(std::function<void()> fn);
  RequestContext& Context() { return *ctx_; }

  // --- listener side ---

  struct Batch {
    std::vector<std::string> events;  // each "data: <json>\n\n"
    bool closed = false;              // the producer closed and nothing is left
    bool overflowed = false;          // the client fell too far behind
  };
  // Called after events are queued or the stream is closed, from the
  // producer's thread; it must only schedule the listener's work. Calls
  // are folded: one call until the next Take.
  void SetWaker(std::function<void()> wake);
  // The queued events, oldest first.
  Batch Take();
  // Ends the stream: Send fails from now on, the context stops and the
  // OnEnd callbacks run. The listener always calls it when it is done with
  // the stream, however the connection ended.
  void End();

 private:
  void Wake(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<RequestContext> ctx_;
  mutable std::mutex mu_;
  std::vector<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
  bool wake_pending_ = false;
  std::function<void()> waker_;
  std::stop_source ended_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> on_end_;
};

// Answers the request with an event stream: sets "Content-Type"
// "text/event-stream", "Cache-Control" "no-cache" and "Connection"
// "keep-alive" (the caller may add headers), status 200, and returns the
// stream to feed. A HEAD request gets the headers only: its stream has ended
// already.
std::shared_ptr<EventStream> StartEventStream(Request& r, Response& w);

// Answers the request with an event stream, as StartEventStream, whose
// events come from a descriptor read by the listener's event loop: the
// body's line and end functions append whole events (AppendEvent). A HEAD
// request gets the headers only; the body is ended unread.
void StartLineEvents(Request& r, Response& w, std::shared_ptr<LineBody> lines);

// Appends one event ("data: " + compact JSON + "\n\n") to out; a value
// that does not encode appends nothing.
void AppendEvent(std::string& out, const Value& event);
template <class T>
requires(!std::is_convertible_v<const T&, const Value&>) void AppendEvent(std::string& out, const T& record) {
  AppendEvent(out, core::json::ToValue(record));
}
// Appends one event whose JSON text is already encoded (one line).
void AppendEncodedEvent(std::string& out, std::string_view json);

}  // namespace quenzo::api
