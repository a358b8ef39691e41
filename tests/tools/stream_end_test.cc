// A live tool's program ends with its stream, whatever ends it: the client
// leaving, the request's deadline (the write time-out), or the daemon
// shutting down; and an open stream holds no thread. Served by the real
// HTTP transport on the loopback, with a runner whose "program" runs until
// it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "http/test_server.h"
#include "testing/raw_client.h"
#include "testing/wait.h"
#include "tools/api_handlers.h"
#include "tools/manager.h"

namespace quenzo::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Starts every command as a "program" that prints ping's first line and
// then runs until it is killed, as a ping without count: its output pipe
// stays open until then.
class EndlessRunner final : public host::CommandRunner {
 public:
  core::Result<host::CommandResult> Run(const host::Command&, std::stop_token) override {
    return core::Fail(core::Error("only live runs here"));
  }
  core::Result<std::unique_ptr<host::Child>> Spawn(const host::Command&) override {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      return core::Fail(core::Error("pipe"));
    }
    const std::string_view header = "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n";
    if (::write(p[1], header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
      return core::Fail(core::Error("write"));
    }
    started_.fetch_add(1);
    return std::unique_ptr<host::Child>(new Endless(*this, p[0], p[1]));
  }
  int started() const { return started_.load(); }
  int ended() const { return ended_.load(); }

 private:
  class Endless final : public host::Child {
   public:
    Endless(EndlessRunner& runner, int out, int in) : runner_(runner), out_(out), in_(in) {}
    ~Endless() override {
      Kill();
      if (out_ >= 0) {
        ::close(out_);
      }
    }
    int TakeOutput() override { return std::exchange(out_, -1); }
    void Kill() override {
      std::lock_guard lock(mu_);
      if (in_ >= 0) {
        ::close(std::exchange(in_, -1));  // its output ends
        runner_.ended_.fetch_add(1);
      }
    }
    host::CommandResult Finish(std::chrono::milliseconds) override {
      Kill();
      return host::CommandResult{.signal = 9};
    }

   private:
    EndlessRunner& runner_;
    std::mutex mu_;
    int out_;
    int in_;
  };

  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
};

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      return std::atoi(line.c_str() + 8);
    }
  }
  return -1;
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
    server_.reset();
  }
  std::unique_ptr<testutil::RawClient> OpenStream() {
    auto c = std::make_unique<testutil::RawClient>(server_->port());
    c->Send("GET /api/tools/ping/stream?target=10.0.0.1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-full\r\n\r\n");
    return c;
  }

  EndlessRunner runner_;
  Manager manager_{runner_};
  Endpoints endpoints_{manager_};
  std::unique_ptr<api::Server> api_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(StreamEnd, WhenTheClientLeaves) {
  Serve(60s);
  auto client = OpenStream();
  ASSERT_TRUE(testutil::Eventually([&] { return runner_.started() == 1; }, 5s));
  EXPECT_THAT(client->ReadUntil("200 OK", 5s), HasSubstr("text/event-stream"));
  client->Close();
  EXPECT_TRUE(testutil::Eventually([&] { return runner_.ended() == 1; }, 5s)) << "the program must end with its client";
}

TEST_F(StreamEnd, AtTheDeadline) {
  Serve(1s);
  auto client = OpenStream();
  ASSERT_TRUE(testutil::Eventually([&] { return runner_.started() == 1; }, 5s));
  // The client stays; the write time-out ends the stream (its last chunk
  // goes out) and the program.
  EXPECT_TRUE(testutil::Eventually([&] { return runner_.ended() == 1; }, 10s));
  EXPECT_THAT(client->ReadUntil("\r\n0\r\n\r\n", 10s), HasSubstr("\r\n0\r\n\r\n"));
}

TEST_F(StreamEnd, AtShutdown) {
  Serve(60s);
  auto client = OpenStream();
  ASSERT_TRUE(testutil::Eventually([&] { return runner_.started() == 1; }, 5s));
  // The component's Stop: the manager ends its programs, and their streams
  // end with their output.
  manager_.Stop();
  EXPECT_EQ(runner_.ended(), 1);
  EXPECT_THAT(client->ReadUntil("\r\n0\r\n\r\n", 5s), HasSubstr("\"type\":\"done\""));
}

TEST_F(StreamEnd, StreamsHoldNoThread) {
  Serve(60s);
  auto first = OpenStream();
  EXPECT_THAT(first->ReadUntil("bytes of data", 5s), HasSubstr("\"type\":\"header\""));
  const int threads = Threads();
  // The session's bound of streams at once, each open and running.
  std::vector<std::unique_ptr<testutil::RawClient>> more;
  for (std::size_t i = 1; i < manager_.Runs().options().per_session; ++i) {
    more.push_back(OpenStream());
    EXPECT_THAT(more.back()->ReadUntil("bytes of data", 5s), HasSubstr("\"type\":\"header\""));
  }
  EXPECT_EQ(runner_.started(), static_cast<int>(manager_.Runs().options().per_session));
  EXPECT_EQ(Threads(), threads) << "a stream holds a thread";
  EXPECT_EQ(runner_.ended(), 0);
}

}  // namespace
}  // namespace quenzo::tools
