#include "api/event_stream.h"

#include <httplib.h>

namespace quenzo::api {

bool EventSink::SendEncoded(std::string_view json) {
  if (ctx_->Done()) {
    return false;
  }
  buffer_.assign("data: ");
  buffer_.append(json);
  buffer_.append("\n\n");
  // One write per event: it reaches the socket at once.
  if (!sink_->write(buffer_.data(), buffer_.size())) {
    ctx_->Cancel();
    return false;
  }
  return true;
}

bool EventSink::Send(const Value& event) {
  std::string json = EncodeJSON(event);
  if (json.empty()) {
    return !ctx_->Done();  // nothing encodable to send; the stream goes on
  }
  if (json.back() == '\n') {
    json.pop_back();
  }
  return SendEncoded(json);
}

void StartEventStream(Request& r, httplib::Response& w, std::function<void(EventSink&)> run) {
  SetHeader(w, "Cache-Control", "no-cache");
  SetHeader(w, "Connection", "keep-alive");
  w.headers.erase("Content-Type");  // the provider sets it
  w.headers.erase("Content-Length");
  w.status = 200;
  w.body.clear();
  std::shared_ptr<RequestContext> ctx = r.SharedContext();
  const bool head = r.Method() == "HEAD";
  w.set_chunked_content_provider(
      "text/event-stream",
      [ctx = std::move(ctx), run = std::move(run), head](std::size_t, httplib::DataSink& sink) {
        if (!head) {
          EventSink events(&sink, ctx);
          try {
            run(events);
          } catch (const std::exception&) {
            // A failing producer ends its stream, nothing more.
          }
        }
        sink.done();
        return true;
      });
}

}  // namespace quenzo::api
