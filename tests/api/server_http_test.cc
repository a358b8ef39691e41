// The API server behind a real listener on the loopback address, spoken to
// with raw sockets so that every byte on the wire can be checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/event_stream.h"
#include "api/server.h"
#include "http/test_server.h"

namespace quenzo::api {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::HeadOf;
using testing::RawClient;

// Records what the ticking stream's producer saw.
struct StreamProbe {
  std::atomic<int> runs{0};
  std::promise<bool> ended;  // true: ended by the stream's stop token
  std::atomic<bool> set{false};
  std::mutex mu;
  std::vector<std::thread> producers;

  void Join() {
    std::lock_guard lock(mu);
    for (auto& t : producers) {
      t.join();
    }
    producers.clear();
  }
};

class HttpServer : public ::testing::Test {
 protected:
  void Start(ServerOptions o, http::Limits limits = http::testing::TestServer::SmallLimits()) {
    o.validate_session = [](std::string_view token) -> core::Result<SessionInfo> {
      if (token == "tok") {
        return SessionInfo{"tok", "admin", "full", core::Time()};
      }
      return core::Fail(core::Error("session expired"));
    };
    o.routes.push_back({"GET /api/system/status",
                        [this](Request&, Response& w) {
                          status_calls_++;
                          WriteJSON(w, 200, SortedObject({{"hostname", "router"}, {"uptime_seconds", 42}}));
                        },
                        0, true});
    o.routes.push_back({"POST /api/routes", [this](Request& r, Response& w) {
                          last_body_ = r.body;
                          save_calls_++;
                          WriteJSON(w, 200, SuccessBody({{"size", r.body.size()}}));
                        }});
    o.fs_handler = NotFound;
    auto s = Server::NewServer(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    api_ = std::move(*s);
    http_ =
        std::make_unique<http::testing::TestServer>([this](Request& r, Response& w) { api_->ServeHTTP(r, w); }, limits);
    port_ = http_->port();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // The server goes first: it ends every open stream, and with it the
    // producers, which are then joined.
    http_.reset();
    probe_.Join();
  }

  StreamProbe probe_;
  std::unique_ptr<Server> api_;
  std::unique_ptr<http::testing::TestServer> http_;
  int port_ = 0;
  std::atomic<int> status_calls_{0};
  std::atomic<int> save_calls_{0};
  std::string last_body_;
};

TEST_F(HttpServer, HeadRunsTheGetHandlerAndSendsNoBody) {
  Start({});
  RawClient c(port_);
  c.Send("HEAD /api/system/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n");
  const std::string& got = c.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
  // The length of the body a GET would carry, and no body.
  EXPECT_NE(got.find("\r\nContent-Length: 42\r\n"), std::string::npos) << got;
  EXPECT_EQ(BodyOf(got), "");
  EXPECT_EQ(status_calls_.load(), 1);

  RawClient g(port_);
  g.Send("GET /api/system/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(g.ReadToEnd()), "{\"hostname\":\"router\",\"uptime_seconds\":42}\n");
}

TEST_F(HttpServer, BodiesAboveTheLimitAreRefusedUnread) {
  http::Limits limits = http::testing::TestServer::SmallLimits();
  limits.max_body = 1024;
  Start({}, limits);
  // Only the headers are sent: the answer comes without waiting for the body.
  RawClient big(port_);
  big.Send("POST /api/routes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nContent-Length: 5000\r\n\r\n");
  const std::string& got = big.ReadUntil("too large\"}\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(BodyOf(got), "{\"error\":true,\"message\":\"request body too large\"}\n");

  // A chunked body is cut off where it passes the limit.
  RawClient chunked(port_);
  chunked.Send(
      "POST /api/routes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(700, 'a');
  chunked.Send("2bc\r\n" + chunk + "\r\n");
  chunked.Send("2bc\r\n" + chunk + "\r\n");
  EXPECT_TRUE(chunked.ReadUntil("too large").starts_with("HTTP/1.1 413 ")) << chunked.ReadUntil("too large");
  EXPECT_EQ(save_calls_.load(), 0);

  // At the limit the handler gets the whole body.
  RawClient fits(port_);
  std::string body(1024, 'b');
  fits.Send(
      "POST /api/routes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\nContent-Length: "
      "1024\r\n\r\n" +
      body);
  EXPECT_EQ(BodyOf(fits.ReadToEnd()), "{\"size\":1024,\"success\":true}\n");
  EXPECT_EQ(last_body_, body);
}

TEST_F(HttpServer, BodyOfARefusedRequestIsNeverServed) {
  Start({});
  RawClient c(port_);
  // The body reads like a request of its own; the request is refused, but
  // its body was read with it and is never taken for the next request.
  std::string smuggled = "GET /api/system/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n";
  c.Send("POST /api/routes HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
         smuggled);
  const std::string& got = c.ReadUntil("\"Authentication required\"}\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
  // The connection goes on with the next real request.
  c.Send("GET /api/system/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n");
  const std::string& all = c.ReadToEnd();
  EXPECT_EQ(all.find("HTTP/1.1 200"), all.rfind("HTTP/1.1 200")) << all;
  EXPECT_NE(all.find("HTTP/1.1 200"), std::string::npos) << all;
  EXPECT_EQ(status_calls_.load(), 1);
}

TEST_F(HttpServer, RedirectsUncleanPathsKeepingTheQuery) {
  Start({});
  RawClient c(port_);
  c.Send(
      "GET /api//system/../system/status?x=1&y=%20 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
      "Connection: close\r\n\r\n");
  const std::string& got = c.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 301 ")) << got;
  EXPECT_NE(got.find("\r\nLocation: /api/system/status?x=1&y=%20\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << got;
  EXPECT_EQ(status_calls_.load(), 0);
}

TEST_F(HttpServer, UnknownMethodsPassTheGateToo) {
  Start({});
  RawClient c(port_);
  c.Send("TRACE /api/system/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.ReadToEnd().starts_with("HTTP/1.1 401 ")) << c.ReadToEnd();
  RawClient d(port_);
  d.Send("TRACE /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string& got = d.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << got;
  EXPECT_EQ(BodyOf(got), "404 page not found\n");
}

// A stream handler like the traffic stream's: the first event at once, then
// one per tick from a producer thread until the stream ends.
Handler TickingStream(StreamProbe* probe, std::chrono::milliseconds tick) {
  return [probe, tick](Request& r, Response& w) {
    std::shared_ptr<EventStream> stream = StartEventStream(r, w);
    if (stream->Done()) {
      return;  // HEAD
    }
    probe->runs++;
    std::lock_guard lock(probe->mu);
    probe->producers.emplace_back([stream, probe, tick] {
      int n = 0;
      stream->Send(SortedObject({{"n", n++}, {"text", "a<b"}, {"x", 2.0}}));
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock wait_lock(mu);
      for (;;) {
        cv.wait_for(wait_lock, stream->StopToken(), tick, [] { return false; });
        if (stream->StopToken().stop_requested()) {
          break;
        }
        stream->Send(SortedObject({{"n", n++}}));
      }
      if (!probe->set.exchange(true)) {
        probe->ended.set_value(stream->StopToken().stop_requested());
      }
    });
  };
}

TEST_F(HttpServer, EventStreamFormatAndItsTimeLimit) {
  ServerOptions o;
  http::Limits limits = http::testing::TestServer::SmallLimits();
  limits.write_timeout = 1500ms;
  o.routes.push_back({"GET /api/interfaces/traffic/stream", TickingStream(&probe_, 200ms)});
  Start(std::move(o), limits);
  auto ended = probe_.ended.get_future();

  RawClient c(port_);
  c.Send("GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: x\r\nCookie: quenzo_session=tok\r\n\r\n");
  const std::string& first = c.ReadUntil("data: {\"n\":0");
  const std::string head = HeadOf(first);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << head;

  // The stream ends by itself when the request's time runs out: the last
  // chunk arrives and the context reports the end.
  const std::string& all = c.ReadUntil("\r\n0\r\n\r\n");
  ASSERT_NE(all.find("\r\n0\r\n\r\n"), std::string::npos) << all;
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());

  // Every event is exactly one chunk "data: <one line of JSON>\n\n".
  std::string body = BodyOf(all);
  std::vector<std::string> events;
  std::size_t pos = 0;
  while (true) {
    auto eol = body.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) {
      break;
    }
    events.push_back(body.substr(eol + 2, size));
    pos = eol + 2 + size + 2;
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "data: {\"n\":0,\"text\":\"a\\u003cb\",\"x\":2}\n\n");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i], "data: {\"n\":" + std::to_string(i) + "}\n\n");
  }
  EXPECT_EQ(probe_.runs.load(), 1);
}

TEST_F(HttpServer, EventStreamNoticesADepartedClient) {
  ServerOptions o;
  http::Limits limits = http::testing::TestServer::SmallLimits();
  limits.write_timeout = std::chrono::minutes(10);
  // The producer only sends its first event; nothing else would ever make it
  // write again, so only the departure can end it.
  o.routes.push_back({"GET /api/interfaces/traffic/stream", TickingStream(&probe_, std::chrono::minutes(10))});
  Start(std::move(o), limits);
  auto ended = probe_.ended.get_future();

  RawClient c(port_);
  c.Send("GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n");
  ASSERT_NE(c.ReadUntil("data: {\"n\":0").find("data: {\"n\":0"), std::string::npos);
  c.Close();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST_F(HttpServer, HeadOfAStreamSendsHeadersOnly) {
  ServerOptions o;
  o.routes.push_back({"GET /api/interfaces/traffic/stream", TickingStream(&probe_, 100ms)});
  Start(std::move(o));
  RawClient c(port_);
  c.Send(
      "HEAD /api/interfaces/traffic/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
      "Connection: close\r\n\r\n");
  const std::string& got = c.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(BodyOf(got), "");
  EXPECT_EQ(probe_.runs.load(), 0);
}

}  // namespace
}  // namespace quenzo::api
