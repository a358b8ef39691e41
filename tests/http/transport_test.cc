// The transport on a loopback port, spoken to with raw sockets: the bounds
// of a request, the whole-request deadlines, keep-alive, failures that stay
// with their request, and the graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "api/event_stream.h"
#include "http/test_server.h"
#include "testing/raw_client.h"

namespace quenzo::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testutil::BodyOf;
using testutil::RawClient;
using Clock = std::chrono::steady_clock;

// Waits until the token stops or the time passes; true when it stopped.
bool WaitStop(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return st.stop_requested();
}

// Polls a condition until it holds or the time passes.
template <class F>
bool Eventually(F f, std::chrono::milliseconds d = 10s) {
  const auto until = Clock::now() + d;
  while (!f()) {
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Transport : public ::testing::Test {
 protected:
  void Start(Limits limits = TestServer::SmallLimits()) {
    server_ = std::make_unique<TestServer>([this](api::Request& r, api::Response& w) { Handle(r, w); }, limits);
  }
  void TearDown() override { server_.reset(); }

  void Handle(api::Request& r, api::Response& w) {
    ++handled_;
    if (r.path == "/throw") {
      throw std::runtime_error("boom");
    }
    if (r.path == "/oom") {
      throw std::bad_alloc();
    }
    if (r.path == "/big") {
      w.headers.Set("Content-Type", "text/plain");
      w.body.assign(100000, 'x');
      return;
    }
    if (r.path == "/wait-gone") {
      ++in_handler_;
      gone_seen_ = WaitStop(r.Context().ClientGoneToken(), 10s);
      return;
    }
    if (r.path == "/slow") {
      ++in_handler_;
      cancel_seen_ = WaitStop(r.Context().StopToken(), 10s);
      w.body = "late";
      return;
    }
    if (r.path == "/stream") {
      api::StartEventStream(r, w)->Send(api::SortedObject({{"n", 1}}));
      return;
    }
    w.headers.Set("Content-Type", "text/plain");
    w.body = r.method + " " + r.path + " " + std::to_string(r.body.size());
  }

  int port() const { return server_->port(); }

  // A fresh connection is served: the server is alive and well.
  bool Serves() {
    RawClient c(port());
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.ReadToEnd().starts_with("HTTP/1.1 200 OK\r\n") && BodyOf(c.received()) == "GET /ok 0";
  }

  std::unique_ptr<TestServer> server_;
  std::atomic<int> handled_{0};
  std::atomic<int> in_handler_{0};
  std::atomic<bool> gone_seen_{false};
  std::atomic<bool> cancel_seen_{false};
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.append(s);
  }
  return out;
}

TEST_F(Transport, RequestBoundsAndAmbiguousFraming) {
  Start();
  struct Case {
    std::string what;
    std::string request;
    std::string status;  // the answer's status line begins so
  };
  std::string fields_200;
  for (int i = 0; i < 200; ++i) {
    fields_200 += "X-F" + std::to_string(i) + ": v\r\n";
  }
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 2700; ++i) {
    ranges += ",0-";
  }
  const std::vector<Case> cases = {
      {"endless header lines", "GET /ok HTTP/1.1\r\nHost: x\r\n" + Repeat("X-Fill: aaaaaaaaaaaaaaaaaaaaaaaa\r\n", 2000),
       "HTTP/1.1 431 "},
      {"one endless header", "GET /ok HTTP/1.1\r\nX-Long: " + std::string(64 * 1024, 'a'), "HTTP/1.1 431 "},
      {"200 header fields", "GET /ok HTTP/1.1\r\nHost: x\r\n" + fields_200 + "\r\n", "HTTP/1.1 431 "},
      {"repeated Content-Length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 "},
      {"signed Content-Length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", "HTTP/1.1 400 "},
      {"both framings",
       "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a coding other than chunked", "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a malformed request line", "GET/ok\r\n\r\n", "HTTP/1.1 400 "},
      {"2,700 ranges are ignored", "GET /big HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = handled_.load();
    RawClient client(port());
    client.Send(c.request);
    const std::string& got = client.ReadToEnd();
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 200);
    EXPECT_TRUE(client.eof()) << "the connection stayed open";
    if (c.status != "HTTP/1.1 200 OK\r\n") {
      EXPECT_EQ(handled_.load(), before) << "a refused request reached the handler";
    } else {
      EXPECT_EQ(got.find("206"), std::string::npos);
      EXPECT_NE(got.find("\r\nContent-Length: 100000\r\n"), std::string::npos);
      EXPECT_EQ(BodyOf(got), std::string(100000, 'x'));
    }
    EXPECT_TRUE(Serves());
  }
}

TEST_F(Transport, WholeRequestDeadlines) {
  Limits limits = TestServer::SmallLimits();
  limits.read_timeout = 1s;
  limits.write_timeout = 1s;
  limits.idle_timeout = 1500ms;
  Start(limits);

  // Sends text a byte every 100 ms until done or the socket fails.
  auto trickle = [](RawClient& c, std::string text) {
    return std::thread([&c, text] {
      for (char ch : text) {
        if (send(c.fd(), &ch, 1, MSG_NOSIGNAL) != 1) {
          return;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  };

  struct Case {
    std::string what;
    std::string at_once;  // sent at once
    std::string slowly;   // then a byte at a time
    bool answered_first;  // one full answer comes before the close
  };
  const std::vector<Case> cases = {
      {"a connection that sends nothing", "", "", false},
      {"a header trickled past the read time-out", "",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n", false},
      {"a body trickled past the read time-out", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n",
       std::string(40, 'b'), false},
      {"an idle kept-alive connection", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port());
    const auto t0 = Clock::now();
    client.Send(c.at_once);
    std::thread slow = trickle(client, c.slowly);
    const std::string& got = client.ReadToEnd(10s);
    const auto took = Clock::now() - t0;
    slow.join();
    EXPECT_TRUE(client.eof()) << "still open after 10 s";
    if (c.answered_first) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_GE(took, 1400ms) << "closed before the idle time-out";
    } else {
      EXPECT_EQ(got, "") << "a request cut off by its deadline got an answer";
      EXPECT_GE(took, 900ms) << "closed before the read time-out";
    }
  }

  // A handler that outruns the write time-out learns it from its context,
  // and its late answer is never written.
  RawClient client(port());
  client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadToEnd(10s), "");
  EXPECT_TRUE(client.eof());
  EXPECT_TRUE(cancel_seen_.load());
  EXPECT_TRUE(Serves());
}

TEST_F(Transport, KeepAlivePipeliningAndBodilessRequests) {
  Start();
  // Two requests in one write are answered in order on one connection.
  RawClient pipelined(port());
  pipelined.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nabc");
  const std::string& both = pipelined.ReadToEnd();
  const auto first = both.find("GET /a 0");
  const auto second = both.find("POST /b 3");
  EXPECT_NE(first, std::string::npos) << both;
  EXPECT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);

  // A POST without a body is served at once, with an empty body, and the
  // connection stays for the next request.
  RawClient bodiless(port());
  bodiless.Send("POST /logout HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(bodiless.ReadUntil("POST /logout 0").find("POST /logout 0"), std::string::npos);
  bodiless.Send("PUT /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(bodiless.ReadToEnd().find("PUT /x 0"), std::string::npos);

  // "Expect: 100-continue" gets its interim answer before the body is sent.
  RawClient expecting(port());
  expecting.Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(expecting.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  expecting.Send("hello");
  EXPECT_NE(expecting.ReadToEnd().find("POST /up 5"), std::string::npos);

  // HTTP/1.0 closes unless asked to keep the connection.
  RawClient old(port());
  old.Send("GET /old HTTP/1.0\r\n\r\n");
  const std::string& closed = old.ReadToEnd();
  EXPECT_TRUE(closed.starts_with("HTTP/1.0 200 OK\r\n")) << closed;
  EXPECT_TRUE(old.eof());
  RawClient kept(port());
  kept.Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(kept.ReadUntil("GET /old 0").find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  kept.Send("GET /again HTTP/1.0\r\n\r\n");
  EXPECT_NE(kept.ReadToEnd().find("GET /again 0"), std::string::npos);
}

TEST_F(Transport, FailuresStayWithTheirRequest) {
  Start();
  for (std::string path : {"/throw", "/oom"}) {
    SCOPED_TRACE(path);
    RawClient c(port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("Internal Server Error\n").starts_with("HTTP/1.1 500 ")) << c.received();
    // The same connection goes on.
    c.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadToEnd().find("GET /next 0"), std::string::npos);
  }
}

TEST_F(Transport, ClientLeavingReachesTheRunningHandler) {
  Start();
  RawClient c(port());
  c.Send("GET /wait-gone HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return in_handler_.load() == 1; }));
  c.Close();
  EXPECT_TRUE(Eventually([&] { return gone_seen_.load(); }));
}

TEST_F(Transport, PeerBoundClosesItsOldestIdleConnection) {
  Limits limits = TestServer::SmallLimits();
  limits.max_connections_per_peer = 3;
  Start(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(Eventually([&] { return server_->listener().Connections() == idle.size(); }));
  }
  // The fourth connection of this client displaces its first, and is served.
  RawClient fourth(port());
  fourth.Send("GET /fourth HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(fourth.ReadToEnd().find("GET /fourth 0"), std::string::npos);
  EXPECT_EQ(idle[0]->ReadToEnd(10s), "");
  EXPECT_TRUE(idle[0]->eof());
  idle[1]->Send("GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(idle[1]->ReadToEnd().find("GET /second 0"), std::string::npos);
}

TEST_F(Transport, ShutdownClosesIdleConnectionsAndWaitsForStreams) {
  Start();
  RawClient idle(port());
  RawClient stream(port());
  stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(stream.ReadUntil("data: {\"n\":1}\n\n").find("data: {\"n\":1}"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return server_->listener().Connections() == 2; }));

  auto stopped = server_->listener().Shutdown(500ms);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "context deadline exceeded");
  EXPECT_EQ(idle.ReadToEnd(5s), "");
  EXPECT_TRUE(idle.eof());
  RawClient late(port());
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(server_->listener().Connections(), 1u);

  // Closing ends the stream too.
  server_->listener().Close();
  stream.ReadToEnd(5s);
  EXPECT_TRUE(stream.eof());
  EXPECT_EQ(server_->listener().Connections(), 0u);
}

}  // namespace
}  // namespace quenzo::http
