// The diagnostic tools' endpoints, in answer style S: errors {"error":
// text}, successes the answer record. A refused target, port or record type
// answers 400 and runs nothing; a program that fails still answers 200 with
// what it printed. Every run ends when its client leaves.
//
// The live streams answer at once and run their program on a thread of the
// component: each output line becomes one event as it arrives, the stream's
// end (the client leaving, the request's deadline) kills the program, and a
// refused request is one "error" event. Runs at once are bounded per
// session and in all (RunLimit): beyond either bound a request answers 429
// before anything runs, so the stream threads are bounded too.

#include "tools/api_handlers.h"

#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include "api/answer.h"
#include "api/event_stream.h"
#include "tools/manager.h"

namespace quenzo::tools {

using api::Request;
using api::Response;
using api::writeJSON;
using api::writeTextError;

namespace {

template <class T>
std::optional<T> DecodeBody(const Request& r, Response& w) {
  auto decoded = core::json::DecodeBody<T>(r.body);
  if (!decoded) {
    writeTextError(w, 400, "Invalid JSON: " + decoded.error().Message());
    return std::nullopt;
  }
  return std::move(*decoded);
}

template <class T>
void Answer(Response& w, core::Result<T> result) {
  if (!result) {
    writeTextError(w, 400, result.error().Message());
    return;
  }
  writeJSON(w, 200, *result);
}

// A query integer; anything that is not a number reads as 0.
int QueryInt(const Request& r, std::string_view key) {
  const std::string text = r.Query(key);
  int v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  return res.ec == std::errc() && res.ptr == text.data() + text.size() ? v : 0;
}

bool QueryFlag(const Request& r, std::string_view key) {
  const std::string text = r.Query(key);
  return text == "true" || text == "1";
}

// A place among the runs at once for the request's session, or the 429
// answer (before anything runs or any stream opens).
std::optional<RunLimit::Slot> Reserve(Endpoints& e, Request& r, Response& w) {
  const auto session = api::getSessionFromContext(r.Context());
  auto slot = e.manager.Runs().Acquire(session ? std::string_view(session->token) : std::string_view());
  if (!slot) {
    writeTextError(w, 429, slot.error().Message());
    return std::nullopt;
  }
  return std::move(*slot);
}

// Starts the stream and its producer; run gets the stream and the stop
// token that ends with it (or with the daemon). The slot is held until the
// producer has ended.
template <class Run>
void StartStream(Endpoints& e, Request& r, Response& w, RunLimit::Slot slot, Run run) {
  std::shared_ptr<api::EventStream> stream = api::StartEventStream(r, w);
  api::SetHeader(w, "X-Accel-Buffering", "no");
  if (stream->Done()) {
    return;  // HEAD: the headers only
  }
  std::stop_source task = e.streams.Spawn([stream, slot, run = std::move(run)](std::stop_token stop) mutable {
    run(*stream, stop);
    // Given back before the client sees the end (not when the finished task
    // is joined), so that a client may start its next run at once.
    slot.reset();
    stream->Close();
  });
  if (!task.stop_possible()) {
    stream->Close();  // shutting down
    return;
  }
  stream->OnEnd([task]() mutable { task.request_stop(); });
}

}  // namespace

void handleToolsPing(Endpoints& e, Request& r, Response& w) {
  auto req = DecodeBody<PingRequest>(r, w);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunPing(*req, r.Context().StopToken()));
  }
}

void handleToolsPingStream(Endpoints& e, Request& r, Response& w) {
  PingRequest req;
  if (r.method == "POST") {
    (void)core::json::DecodeBodyInto(r.body, req);  // whatever decoded is kept
  }
  if (req.target.empty()) {
    req = PingRequest{.target = r.Query("target"),
                      .count = QueryInt(r, "count"),
                      .size = QueryInt(r, "size"),
                      .interface = r.Query("interface"),
                      .timeout = QueryInt(r, "timeout"),
                      .dont_frag = QueryFlag(r, "dont_frag")};
  }
  auto slot = Reserve(e, r, w);
  if (!slot) {
    return;
  }
  Manager* m = &e.manager;
  StartStream(e, r, w, std::move(*slot), [m, req](api::EventStream& stream, std::stop_token stop) {
    auto ran = m->StreamPing(
        req, [&stream](const PingStreamEvent& ev) { stream.Send(ev); }, stop);
    if (!ran) {
      const std::string text = ran.error().Message();
      stream.Send(PingStreamEvent{.type = "error", .message = text, .raw = "Error: " + text});
    }
  });
}

void handleToolsTraceroute(Endpoints& e, Request& r, Response& w) {
  auto req = DecodeBody<TracerouteRequest>(r, w);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunTraceroute(*req, r.Context().StopToken()));
  }
}

void handleToolsTracerouteStream(Endpoints& e, Request& r, Response& w) {
  TracerouteRequest req;
  if (r.method == "POST") {
    (void)core::json::DecodeBodyInto(r.body, req);
  }
  if (req.target.empty()) {
    req = TracerouteRequest{.target = r.Query("target"),
                            .max_hops = QueryInt(r, "max_hops"),
                            .resolve = QueryFlag(r, "resolve"),
                            .interface = r.Query("interface"),
                            .protocol = r.Query("protocol")};
  }
  auto slot = Reserve(e, r, w);
  if (!slot) {
    return;
  }
  Manager* m = &e.manager;
  StartStream(e, r, w, std::move(*slot), [m, req](api::EventStream& stream, std::stop_token stop) {
    auto ran = m->StreamTraceroute(
        req, [&stream](const TracerouteStreamEvent& ev) { stream.Send(ev); }, stop);
    if (!ran) {
      const std::string text = ran.error().Message();
      stream.Send(TracerouteStreamEvent{.type = "error", .message = text, .raw = "Error: " + text});
    }
  });
}

void handleToolsDNS(Endpoints& e, Request& r, Response& w) {
  auto req = DecodeBody<DNSRequest>(r, w);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunDNSLookup(req->domain, req->type, req->server, r.Context().StopToken()));
  }
}

void handleToolsPortProbe(Endpoints& e, Request& r, Response& w) {
  auto req = DecodeBody<PortProbeRequest>(r, w);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunPortProbe(req->target, req->port, req->timeout, r.Context().StopToken()));
  }
}

void handleToolsMTR(Endpoints& e, Request& r, Response& w) {
  auto req = DecodeBody<MTRRequest>(r, w);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunMTR(req->target, req->count, r.Context().StopToken()));
  }
}

std::span<const api::RouteRow<Endpoints>> Routes() {
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"POST /api/tools/ping", handleToolsPing},
      {"POST /api/tools/ping/stream", handleToolsPingStream},
      {"GET /api/tools/ping/stream", handleToolsPingStream},
      {"POST /api/tools/traceroute", handleToolsTraceroute},
      {"POST /api/tools/traceroute/stream", handleToolsTracerouteStream},
      {"GET /api/tools/traceroute/stream", handleToolsTracerouteStream},
      {"POST /api/tools/dns", handleToolsDNS},
      {"POST /api/tools/port-probe", handleToolsPortProbe},
      {"POST /api/tools/mtr", handleToolsMTR},
  };
  return kRoutes;
}

}  // namespace quenzo::tools
