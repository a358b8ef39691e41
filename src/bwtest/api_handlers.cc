// The bandwidth-test endpoints, in answer style S: errors {"error": text},
// successes the record. A body that does not decode answers 400 "Invalid
// JSON: " with the decoder's message.

#include "bwtest/api_handlers.h"

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/event_stream.h"
#include "bwtest/manager.h"
#include "bwtest/protocol.h"

namespace quenzo::bwtest {

using api::Request;
using api::Response;
using api::WriteJSON;
using api::WriteTextError;

namespace {

constexpr auto kStatusPeriod = std::chrono::milliseconds(500);

}  // namespace

void HandleGetBwTestServer(Endpoints& e, Request&, Response& w) { WriteJSON(w, 200, e.manager.GetServerStatus()); }

void HandleUpdateBwTestServer(Endpoints& e, Request& r, Response& w) {
  auto config = api::ReadBody<ServerConfig>(r, w, api::kInvalidJSON);
  if (!config) {
    return;
  }
  if (auto done = e.manager.SetServerConfig(std::move(*config)); !done) {
    WriteTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, e.manager.GetServerStatus());
}

void HandleStartBwTest(Endpoints& e, Request& r, Response& w) {
  auto request = api::ReadBody<SessionRequest>(r, w, api::kInvalidJSON);
  if (!request) {
    return;
  }
  if (request->target.empty()) {
    request->target = "127.0.0.1";
  }
  if (request->port <= 0) {
    request->port = kDefaultPort;
  }
  // The test runs on after this answer and after the caller has gone; it
  // holds a place among the diagnostics running at once until it ends.
  tools::RunLimit::Slot slot;
  if (e.runs != nullptr) {
    const auto session = api::GetSessionFromContext(r.Context());
    auto acquired = e.runs->Acquire(session ? std::string_view(session->token) : std::string_view());
    if (!acquired) {
      WriteTextError(w, 429, acquired.error().Message());
      return;
    }
    slot = std::move(*acquired);
  }
  if (auto started = e.manager.StartTest(std::move(*request), std::move(slot)); !started) {
    WriteTextError(w, api::ErrorStatus(started.error(), 409), started.error().Message());
    return;
  }
  WriteJSON(w, 200, e.manager.GetTestStatus());
}

void HandleStopBwTest(Endpoints& e, Request&, Response& w) {
  e.manager.StopTest();
  WriteJSON(w, 200, api::Value{{"stopped", true}});
}

void HandleGetBwTestStatus(Endpoints& e, Request&, Response& w) { WriteJSON(w, 200, e.manager.GetTestStatus()); }

void HandleStreamBwTest(Endpoints& e, Request& r, Response& w) {
  std::shared_ptr<api::EventStream> stream = api::StartEventStream(r, w);
  api::SetHeader(w, "X-Accel-Buffering", "no");
  if (stream->Done()) {
    return;  // HEAD: the headers only
  }
  Manager* m = &e.manager;
  // Samples as they come, and every 500 ms a look at the test: once it no
  // longer runs, its status is the last event. The queue is the client's,
  // shared by every open stream.
  std::stop_source task = e.streams.Spawn([m, stream](std::stop_token stop) {
    SampleQueue& queue = m->SubscribeClient();
    auto next = std::chrono::steady_clock::now() + kStatusPeriod;
    while (!stop.stop_requested() && !stream->Done()) {
      if (auto sample = queue.Pop(stop, next)) {
        stream->Send(*sample);
        continue;
      }
      if (stop.stop_requested()) {
        break;
      }
      next += kStatusPeriod;
      TestStatus st = m->GetTestStatus();
      if (!st.running) {
        stream->Send(StreamStatusEvent{.error = st.error, .summary = st.summary});
        stream->Close();
        return;
      }
    }
    stream->Close();
  });
  if (!task.stop_possible()) {
    stream->Close();  // shutting down
    return;
  }
  stream->OnEnd([task]() mutable { task.request_stop(); });
}

void HandleGetBwTestHistory(Endpoints& e, Request&, Response& w) { WriteJSON(w, 200, e.manager.GetHistory()); }

std::span<const api::RouteRow<Endpoints>> Routes() {
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"GET /api/tools/bwtest/server", HandleGetBwTestServer},
      {"POST /api/tools/bwtest/server", HandleUpdateBwTestServer},
      {"POST /api/tools/bwtest/start", HandleStartBwTest},
      {"POST /api/tools/bwtest/stop", HandleStopBwTest},
      {"GET /api/tools/bwtest/status", HandleGetBwTestStatus},
      {"GET /api/tools/bwtest/stream", HandleStreamBwTest},
      {"GET /api/tools/bwtest/history", HandleGetBwTestHistory},
  };
  return kRoutes;
}

}  // namespace quenzo::bwtest
