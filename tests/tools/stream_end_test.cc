// A live tool's program ends with its stream, whatever ends it: the client
// leaving, the request's deadline (the write time-out), or the daemon
// shutting down. Served by the real HTTP transport on the loopback, with a
// runner whose "program" runs until it is stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "http/test_server.h"
#include "testing/raw_client.h"
#include "tools/api_handlers.h"
#include "tools/manager.h"

namespace quenzo::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs every command until its stop token stops, as a ping without count.
class EndlessRunner final : public host::CommandRunner {
 public:
  core::Result<host::CommandResult> Run(const host::Command&, std::stop_token stop) override {
    started_.fetch_add(1);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    ended_.fetch_add(1);
    return host::CommandResult{.cancelled = true, .output = "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"};
  }
  int started() const { return started_.load(); }
  int ended() const { return ended_.load(); }

 private:
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class StreamEnd : public ::testing::Test {
 protected:
  void Serve(std::chrono::milliseconds write_timeout) {
    auto s = api::testing::ServeOnly([this](api::Binder& b) { return b.Serve(endpoints_, Routes()); });
    ASSERT_TRUE(s.has_value());
    api_ = std::move(*s);
    http::Limits limits = http::testing::TestServer::SmallLimits();
    limits.write_timeout = write_timeout;
    server_ = std::make_unique<http::testing::TestServer>(
        [this](api::Request& r, api::Response& w) { api_->ServeHTTP(r, w); }, limits);
  }
  void TearDown() override {
    manager_.Stop();
    streams_.Close();
    server_.reset();
  }
  std::unique_ptr<testutil::RawClient> OpenStream() {
    auto c = std::make_unique<testutil::RawClient>(server_->port());
    c->Send("GET /api/tools/ping/stream?target=10.0.0.1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-full\r\n\r\n");
    return c;
  }

  EndlessRunner runner_;
  Manager manager_{runner_};
  core::TaskGroup streams_;
  Endpoints endpoints_{manager_, streams_};
  std::unique_ptr<api::Server> api_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(StreamEnd, WhenTheClientLeaves) {
  Serve(60s);
  auto client = OpenStream();
  ASSERT_TRUE(WaitFor([&] { return runner_.started() == 1; }, 5s));
  EXPECT_THAT(client->ReadUntil("200 OK", 5s), HasSubstr("text/event-stream"));
  client->Close();
  EXPECT_TRUE(WaitFor([&] { return runner_.ended() == 1; }, 5s)) << "the program must end with its client";
}

TEST_F(StreamEnd, AtTheDeadline) {
  Serve(1s);
  auto client = OpenStream();
  ASSERT_TRUE(WaitFor([&] { return runner_.started() == 1; }, 5s));
  // The client stays; the write time-out ends the stream (its last chunk
  // goes out) and the program.
  EXPECT_TRUE(WaitFor([&] { return runner_.ended() == 1; }, 10s));
  EXPECT_THAT(client->ReadUntil("\r\n0\r\n\r\n", 10s), HasSubstr("\r\n0\r\n\r\n"));
}

TEST_F(StreamEnd, AtShutdown) {
  Serve(60s);
  auto client = OpenStream();
  ASSERT_TRUE(WaitFor([&] { return runner_.started() == 1; }, 5s));
  // The component's Stop: the manager ends its programs, then the stream
  // threads are joined.
  manager_.Stop();
  streams_.Close();
  EXPECT_EQ(runner_.ended(), 1);
  EXPECT_THAT(client->ReadUntil("\r\n0\r\n\r\n", 5s), HasSubstr("\"type\":\"done\""));
}

}  // namespace
}  // namespace quenzo::tools
