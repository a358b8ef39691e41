// The diagnostic tools' endpoints, in answer style S: errors {"error":
// text}, successes the answer record. A refused target, port or record type
// answers 400 and runs nothing; a program that fails still answers 200 with
// what it printed. Every run ends when its client leaves.
//
// The live streams answer at once with their program started; the HTTP
// server's event loop reads its output, so a stream costs a descriptor and
// a process, not a thread. Each output line becomes one event as it
// arrives, the stream's end (the client leaving, the request's deadline)
// kills the program, and a refused request is one "error" event. Runs at
// once are bounded per session and in all (RunLimit): beyond either bound
// a request answers 429 before anything runs.

#include "tools/api_handlers.h"

#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/event_stream.h"
#include "tools/manager.h"

namespace quenzo::tools {

using api::Request;
using api::Response;
using api::WriteJSON;
using api::WriteTextError;

namespace {

template <class T>
void Answer(Response& w, core::Result<T> result) {
  if (!result) {
    WriteTextError(w, 400, result.error().Message());
    return;
  }
  WriteJSON(w, 200, *result);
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
  const auto session = api::GetSessionFromContext(r.Context());
  auto slot = e.manager.Runs().Acquire(session ? std::string_view(session->token) : std::string_view());
  if (!slot) {
    WriteTextError(w, 429, slot.error().Message());
    return std::nullopt;
  }
  return std::move(*slot);
}

// Answers with a live run's events: each output line's event as it comes
// (read by the HTTP server's event loop: no thread waits on the program),
// then the last event. The program ends with the stream (its output
// ending, the client leaving, the deadline, shutdown); the slot is given
// back once it has, before the client sees the last event, so that the
// client may start its next run at once. A run that could not start is one
// "error" event.
template <class Start>
void AnswerLive(Request& r, Response& w, RunLimit::Slot slot, Start start) {
  if (r.method == "HEAD") {
    api::StartEventStream(r, w);  // the headers only; nothing runs
    api::SetHeader(w, "X-Accel-Buffering", "no");
    return;
  }
  auto started = start();
  using Event = decltype(started->done());
  if (!started) {
    std::shared_ptr<api::EventStream> stream = api::StartEventStream(r, w);
    api::SetHeader(w, "X-Accel-Buffering", "no");
    const std::string text = started.error().Message();
    Event e;
    e.type = "error";
    e.message = text;
    e.raw = "Error: " + text;
    stream->Send(e);
    stream->Close();
    return;
  }
  auto run = std::make_shared<LiveRun<Event>>(std::move(*started));
  auto body = std::make_shared<api::LineBody>();
  body->fd = run->program->TakeOutput();
  body->until = run->program->until();
  body->line = [run](std::string_view line, std::string& out) {
    if (auto e = run->line(line)) {
      api::AppendEvent(out, *e);
    }
  };
  body->end = [run, slot = std::move(slot)](api::LineBody::End how, std::string& out) mutable {
    run->program->Finish(how == api::LineBody::End::kEndOfInput);
    slot.reset();
    api::AppendEvent(out, run->done());
  };
  api::StartLineEvents(r, w, std::move(body));
  api::SetHeader(w, "X-Accel-Buffering", "no");
}

}  // namespace

void HandleToolsPing(Endpoints& e, Request& r, Response& w) {
  auto req = api::ReadBody<PingRequest>(r, w, api::kInvalidJSON);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunPing(*req, r.Context().StopToken()));
  }
}

void HandleToolsPingStream(Endpoints& e, Request& r, Response& w) {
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
  AnswerLive(r, w, std::move(*slot), [&] { return e.manager.StartLivePing(req); });
}

void HandleToolsTraceroute(Endpoints& e, Request& r, Response& w) {
  auto req = api::ReadBody<TracerouteRequest>(r, w, api::kInvalidJSON);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunTraceroute(*req, r.Context().StopToken()));
  }
}

void HandleToolsTracerouteStream(Endpoints& e, Request& r, Response& w) {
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
  AnswerLive(r, w, std::move(*slot), [&] { return e.manager.StartLiveTraceroute(req); });
}

void HandleToolsDNS(Endpoints& e, Request& r, Response& w) {
  auto req = api::ReadBody<DNSRequest>(r, w, api::kInvalidJSON);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunDNSLookup(req->domain, req->type, req->server, r.Context().StopToken()));
  }
}

void HandleToolsPortProbe(Endpoints& e, Request& r, Response& w) {
  auto req = api::ReadBody<PortProbeRequest>(r, w, api::kInvalidJSON);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunPortProbe(req->target, req->port, req->timeout, r.Context().StopToken()));
  }
}

void HandleToolsMTR(Endpoints& e, Request& r, Response& w) {
  auto req = api::ReadBody<MTRRequest>(r, w, api::kInvalidJSON);
  if (!req) {
    return;
  }
  if (auto slot = Reserve(e, r, w)) {
    Answer(w, e.manager.RunMTR(req->target, req->count, r.Context().StopToken()));
  }
}

std::span<const api::RouteRow<Endpoints>> Routes() {
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"POST /api/tools/ping", HandleToolsPing},
      {"POST /api/tools/ping/stream", HandleToolsPingStream},
      {"GET /api/tools/ping/stream", HandleToolsPingStream},
      {"POST /api/tools/traceroute", HandleToolsTraceroute},
      {"POST /api/tools/traceroute/stream", HandleToolsTracerouteStream},
      {"GET /api/tools/traceroute/stream", HandleToolsTracerouteStream},
      {"POST /api/tools/dns", HandleToolsDNS},
      {"POST /api/tools/port-probe", HandleToolsPortProbe},
      {"POST /api/tools/mtr", HandleToolsMTR},
  };
  return kRoutes;
}

}  // namespace quenzo::tools
