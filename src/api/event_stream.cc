/*
 * Queues framed JSON events under one mutex and hands them over in batches. Producers call Send or
 * SendEncoded, which append and then wake the listener; the listener calls Take, which empties the
 * queue and re-arms the wake-up. Close and overflow are flags that travel with the next batch,
 * while End drops the queue and the waker and fires the stop source that OnEnd callbacks hang on.
 */
#include "api/event_stream.h"

namespace quenzo::api {

// A null context is replaced by a fresh one, since Context and End dereference it unchecked.
EventStream::EventStream(std::shared_ptr<RequestContext> ctx)
    : ctx_(ctx ? std::move(ctx) : std::make_shared<RequestContext>()) {}

EventStream::~EventStream() = default;

bool EventStream::SendEncoded(std::string_view json) {
  std::unique_lock lock(mu_);
  if (closed_ || overflowed_ || ended_.stop_requested()) {
    return false;
  }
  // The overflow flag is never cleared, so a single refusal ends sending for good, though events
  // queued earlier stay for Take. With 1,048,000 bytes pending, 576 more bytes of JSON pass and
  // 577 do not.
  if (pending_bytes_ + json.size() > kMaxPending) {
    overflowed_ = true;
    Wake(lock);
    return false;
  }
  std::string event;
  // The 8 is "data: " (6 bytes) plus two newlines, so 7 bytes of JSON need 15.
  event.reserve(json.size() + 8);
  AppendEncodedEvent(event, json);
  pending_bytes_ += event.size();
  pending_.push_back(std::move(event));
  Wake(lock);
  return true;
}

namespace {

// The event's JSON on one line; "" when it does not encode.
std::string EventJSON(const Value& event) {
  std::string json = EncodeJSON(event);
  if (!json.empty() && json.back() == '\n') {
    json.pop_back();
  }
  return json;
}

}  // namespace

bool EventStream::Send(const Value& event) {
  const std::string json = EventJSON(event);
  if (json.empty()) {
    return !Done();  // nothing encodable to send; the stream goes on
  }
  return SendEncoded(json);
}

void EventStream::Close() {
  std::unique_lock lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  Wake(lock);
}

bool EventStream::Done() const {
  std::lock_guard lock(mu_);
  return closed_ || overflowed_ || ended_.stop_requested();
}

void EventStream::OnEnd(std::function<void()> fn) {
  // Constructed outside the lock: it runs fn at once when the stream has
  // ended, and fn may use the stream.
  auto cb = std::make_unique<std::stop_callback<std::function<void()>>>(ended_.get_token(), std::move(fn));
  std::lock_guard lock(mu_);
  // Destroying a stop_callback deregisters it, so it is held here as long as the stream lives.
  on_end_.push_back(std::move(cb));
}

void EventStream::SetWaker(std::function<void()> wake) {
  std::unique_lock lock(mu_);
  waker_ = std::move(wake);
  if (!pending_.empty() || closed_ || overflowed_) {
    // Cleared so that Wake cannot return early: the new waker has to hear of what was queued
    // before it was set.
    wake_pending_ = false;
    Wake(lock);
  }
}

// May return with the lock released, so callers touch no guarded state afterwards. Without a
// waker, wake_pending_ stays false.
void EventStream::Wake(std::unique_lock<std::mutex>& lock) {
  if (wake_pending_ || !waker_) {
    return;
  }
  wake_pending_ = true;
  // A copy, because End may clear waker_ once the lock is released.
  std::function<void()> wake = waker_;
  lock.unlock();
  wake();
}

EventStream::Batch EventStream::Take() {
  std::lock_guard lock(mu_);
  Batch b;
  b.events.swap(pending_);
  pending_bytes_ = 0;
  // Read under the same lock as the swap: as nothing is queued after closing, a closed batch is
  // the last with events.
  b.closed = closed_;
  b.overflowed = overflowed_;
  wake_pending_ = false;
  return b;
}

void EventStream::End() {
  {
    std::lock_guard lock(mu_);
    pending_.clear();
    pending_bytes_ = 0;
    waker_ = nullptr;
  }
  ctx_->Cancel();
  ended_.request_stop();  // runs the OnEnd callbacks here, outside the lock
}

namespace {

void SetEventHeaders(Response& w) {
  w.headers.Remove("Content-Length");
  w.headers.SetFixed("Content-Type", "text/event-stream");
  w.headers.SetFixed("Cache-Control", "no-cache");
  w.headers.SetFixed("Connection", "keep-alive");
  w.status = 200;
  w.body.clear();
}

}  // namespace

void AppendEncodedEvent(std::string& out, std::string_view json) { out.append("data: ").append(json).append("\n\n"); }

void AppendEvent(std::string& out, const Value& event) {
  const std::string json = EventJSON(event);
  if (!json.empty()) {
    AppendEncodedEvent(out, json);
  }
}

void StartLineEvents(Request&, Response& w, std::shared_ptr<LineBody> lines) {
  SetEventHeaders(w);
  w.lines = std::move(lines);
}

std::shared_ptr<EventStream> StartEventStream(Request& r, Response& w) {
  auto stream = std::make_shared<EventStream>(r.SharedContext());
  SetEventHeaders(w);
  w.stream = stream;
  // Ending here also cancels the request's context, and an OnEnd callback added later runs at
  // once.
  if (r.method == "HEAD") {
    stream->End();  // headers only: nothing will be sent
  }
  return stream;
}

}  // namespace quenzo::api
