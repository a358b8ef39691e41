// The transport on a loopback port, spoken to with raw sockets: the bounds
// of a request, the whole-request deadlines, keep-alive, failures that stay
// with their request, and the graceful stop.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "api/event_stream.h"
#include "host/memory_file.h"
#include "host/runner.h"
#include "http/runtime_access.h"
#include "http/test_server.h"
#include "testing/raw_client.h"
#include "testing/wait.h"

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

// A memory file of n bytes that differ from one position to the next.
std::shared_ptr<const host::MemoryFile> PatternFile(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  }
  auto file = host::MakeMemoryFile("transport-test", text);
  if (!file) {
    // The fixture is made before any test body: what failed is said here.
    throw std::runtime_error("memory file of " + std::to_string(n) + " bytes: " + file.error().Message());
  }
  return *std::move(file);
}

class Transport : public ::testing::Test {
 protected:
  void Start(Limits limits = TestServer::SmallLimits()) {
    server_ = std::make_unique<TestServer>(api::Service([this](api::Request& r, api::Response& w) { Handle(r, w); },
                                                        [this](api::Request& head) { return Admit(head); }),
                                           limits);
  }

  // /small-*: anonymous, bodies of 16 bytes at most; /anon-*: anonymous,
  // the transport's bound; /refuse: answered 401 from the header; the rest
  // as with a session.
  api::Admission Admit(api::Request& head) {
    ++admitted_;
    api::Admission a;
    if (head.path.starts_with("/small")) {
      a.max_body = 16;
    } else if (head.path.starts_with("/anon")) {
      // anonymous with the transport's bound
    } else if (head.path == "/loop" || head.path == "/loop/echo") {
      a.anonymous = false;
      a.on_loop = true;
    } else if (head.path == "/refuse") {
      a.answer.emplace();
      api::WriteError(*a.answer, 401, "Authentication required");
    } else {
      a.anonymous = false;
    }
    return a;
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
    if (r.path == "/body-endless") {
      // As much as the client takes, up to far more than any socket holds.
      w.producer = [this](api::BodySink& out) {
        const std::string piece(64 * 1024, 'e');
        for (std::size_t i = 0; i < kEndlessPieces; ++i) {
          if (!out.Write(piece)) {
            endless_refused_ = true;
            break;
          }
          endless_written_ += piece.size();
        }
        endless_returned_ = true;
        return true;
      };
      return;
    }
    if (r.path == "/body" || r.path == "/body-cut" || r.path == "/body-wait") {
      w.headers.Set("Content-Type", "text/plain");
      const std::string path = r.path;
      w.producer = [this, path](api::BodySink& out) {
        ++produced_;
        if (path == "/body-cut") {
          out.Write("[partial");
          return false;  // what it was made from failed part-way
        }
        if (path == "/body-wait") {
          // One whole piece goes out; then the body waits for its end.
          out.Write(std::string(64 * 1024, 'w'));
          body_stop_seen_ = WaitStop(out.StopToken(), 10s);
          return false;
        }
        for (int i = 0; i < kBodyRows; ++i) {
          if (!out.Write("row " + std::to_string(i) + "\n")) {
            return false;
          }
        }
        return true;
      };
      return;
    }
    if (r.path == "/lines") {
      // A child's output through the loop: each line becomes "n=<line>",
      // and the end names how it came and how the child ended.
      auto child =
          host::DefaultRunner().Spawn(host::Command{.program = "sh", .args = {"-c", std::string(r.Query("script"))}});
      if (!child) {
        w.status = 500;
        return;
      }
      auto body = std::make_shared<api::LineBody>();
      body->fd = (*child)->TakeOutput();
      body->line = [](std::string_view line, std::string& out) { out.append("n=").append(line).append("\n"); };
      std::shared_ptr<host::Child> owned(std::move(*child));
      body->end = [this, owned](api::LineBody::End how, std::string& out) {
        const host::CommandResult ended = owned->Finish(100ms);
        const char* name = how == api::LineBody::End::kEndOfInput ? "eof"
                           : how == api::LineBody::End::kTimeUp   ? "time-up"
                                                                  : "client-gone";
        out.append("end:").append(name).append(" ").append(ended.ok() ? "ok" : host::ExitText(ended)).append("\n");
        std::lock_guard lock(lines_mu_);
        lines_ended_.push_back(name);
      };
      w.headers.Set("Content-Type", "text/plain");
      w.lines = std::move(body);
      return;
    }
    if (r.path == "/stream") {
      api::StartEventStream(r, w)->Send(api::SortedObject({{"n", 1}}));
      return;
    }
    if (r.path == "/fixed") {
      // A shared body and a header of its own, as a web file is answered.
      w.status = 203;
      w.headers.Set("X-Fixed", "1");
      w.fixed_body = "fixed body";
      return;
    }
    if (r.path == "/file" || r.path == "/file-copied") {
      // A body that is a sealed memory file's whole content, sent from the
      // file, and the same bytes sent as a shared body.
      w.headers.Set("Content-Type", "application/json");
      w.fixed_body = file_->bytes();
      w.body_owner = file_;
      w.fixed_body_fd = r.path == "/file" ? file_->fd() : -1;
      return;
    }
    if (r.path == "/nothing") {
      w.status = 204;  // nothing set but the status
      return;
    }
    w.headers.Set("Content-Type", "text/plain");
    if (r.path.ends_with("/echo")) {
      // What the request's header fields held when the handler ran.
      w.body = std::string("tag=").append(r.Header("X-Tag")) + " pad=" + std::to_string(r.Header("X-Pad").size()) +
               " body=" + r.body + ";";
      return;
    }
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
  std::atomic<int> admitted_{0};
  std::atomic<int> handled_{0};
  std::atomic<int> in_handler_{0};
  std::atomic<bool> gone_seen_{false};
  std::atomic<bool> cancel_seen_{false};
  std::atomic<int> produced_{0};
  std::atomic<bool> body_stop_seen_{false};
  static constexpr int kBodyRows = 200000;
  static constexpr std::size_t kEndlessPieces = 4096;  // 256 MiB
  std::atomic<std::size_t> endless_written_{0};
  std::atomic<bool> endless_refused_{false};
  std::atomic<bool> endless_returned_{false};
  std::mutex lines_mu_;
  std::vector<std::string> lines_ended_;  // how each line body ended
  // Far more than a loopback socket's buffers hold, so the sending waits
  // for the reader.
  std::shared_ptr<const host::MemoryFile> file_ = PatternFile(6 << 20);
};

// One answer whose body has a Content-Length: its head and its body.
struct SizedAnswer {
  std::string head;
  std::string body;
};
SizedAnswer TakeSizedAnswer(RawClient& c, bool head_only = false) {
  SizedAnswer a;
  a.head = c.TakeThrough("\r\n\r\n");
  const auto at = a.head.find("\r\nContent-Length: ");
  if (at == std::string::npos || head_only) {
    return a;
  }
  std::size_t n = 0;
  const char* digits = a.head.data() + at + 18;
  std::from_chars(digits, a.head.data() + a.head.size(), n);
  a.body = c.TakeBytes(n, 20s);
  return a;
}

// The head without its Date line, which moves from one answer to the next.
std::string WithoutDate(std::string head) {
  const auto at = head.find("\r\nDate: ");
  if (at != std::string::npos) {
    head.erase(at, head.find("\r\n", at + 2) - at);
  }
  return head;
}

std::string BodyRows(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "row " + std::to_string(i) + "\n";
  }
  return s;
}

// The data of a chunked body that starts at `body`, and what follows it; no
// data when the chunks do not end with the last chunk.
struct Dechunked {
  std::optional<std::string> data;
  std::string rest;
  int chunks = 0;
};
Dechunked Dechunk(std::string_view body) {
  Dechunked d;
  std::string data;
  while (true) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) {
      return d;
    }
    std::size_t size = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + eol, size, 16);
    if (ec != std::errc() || p != body.data() + eol || body.size() < eol + 2 + size + 2) {
      return d;
    }
    body.remove_prefix(eol + 2);
    if (size == 0) {
      if (!body.starts_with("\r\n")) {
        return d;
      }
      d.data = std::move(data);
      d.rest = std::string(body.substr(2));
      return d;
    }
    data.append(body.substr(0, size));
    body.remove_prefix(size + 2);
    ++d.chunks;
  }
}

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

// The admission sees the header before any of the body is read: a declared
// body beyond the request's bound is refused at once (a client that never
// sends it gets its answer all the same), an answer given from the header
// leaves the body unread and closes the connection, and one peer has only a
// few anonymous bodies being read at once.
TEST_F(Transport, AdmissionDecidesFromTheHeader) {
  Limits limits = TestServer::SmallLimits();
  limits.max_anonymous_bodies_per_peer = 2;
  Start(limits);
  struct Case {
    std::string what;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a declared body beyond the route's bound, withheld",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 8388000\r\n\r\n", "HTTP/1.1 413 "},
      {"a chunked body beyond it",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"refused from the header, the body withheld",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 8388000\r\n\r\n", "HTTP/1.1 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = handled_.load();
    RawClient client(port());
    client.Send(c.request);
    const std::string& got = client.ReadToEnd();
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 200);
    EXPECT_TRUE(client.eof());
    EXPECT_EQ(handled_.load(), before);
  }
  {
    // Without a body the connection stays open after an answer from the header.
    RawClient client(port());
    client.Send("GET /refuse HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string& got = client.ReadToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
    EXPECT_NE(got.find("GET /ok 0"), std::string::npos) << got;
  }
  {
    // A small body within the bound is served.
    RawClient client(port());
    client.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(BodyOf(client.ReadToEnd()), "POST /small 5");
  }
  // Two anonymous bodies withheld by one peer: a third still on its way is
  // told to try again later, one sent whole with its header and an
  // authenticated one are served, and once the two are sent there is room.
  const int admitted_before = admitted_.load();
  RawClient a(port());
  RawClient b(port());
  a.Send("POST /anon-a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345");
  b.Send("POST /anon-b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345");
  ASSERT_TRUE(testutil::Eventually([&] { return admitted_.load() >= admitted_before + 2; }));
  // Tried until both withheld bodies count (each try withholds half of its
  // body, and is served once it sends the rest while they do not).
  std::string refused;
  EXPECT_TRUE(testutil::Eventually([&] {
    RawClient c(port());
    c.Send("POST /anon-c HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    if (c.ReadUntil("\r\n\r\n", 200ms).starts_with("HTTP/1.1 429 ")) {
      refused = c.ReadToEnd();
      return true;
    }
    c.Send("67890");
    c.ReadToEnd();
    return false;
  }));
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  {
    RawClient c(port());
    c.Send("POST /anon-c HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n1234567890");
    EXPECT_EQ(BodyOf(c.ReadToEnd()), "POST /anon-c 10");
  }
  {
    RawClient c(port());
    c.Send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n1234567890");
    EXPECT_EQ(BodyOf(c.ReadToEnd()), "POST /ok 10");
  }
  a.Send("67890");
  b.Send("67890");
  EXPECT_EQ(BodyOf(a.ReadToEnd()), "POST /anon-a 10");
  EXPECT_EQ(BodyOf(b.ReadToEnd()), "POST /anon-b 10");
  RawClient d(port());
  d.Send("POST /anon-d HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n1234567890");
  EXPECT_EQ(BodyOf(d.ReadToEnd()), "POST /anon-d 10");
}

// A request whose handler never blocks is answered on the loop that read it:
// with every worker held by a slow handler, it is still answered at once.
TEST_F(Transport, HandlersMarkedForTheLoopNeedNoWorker) {
  Start();  // four workers
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(testutil::Eventually([&] { return in_handler_.load() == 4; }));
  RawClient c(port());
  c.Send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\nGET /loop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string& got = c.ReadToEnd();
  EXPECT_NE(got.find("GET /loop 0"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /loop 0"), got.rfind("GET /loop 0")) << "both pipelined requests answered";
  EXPECT_EQ(in_handler_.load(), 4) << "the slow handlers still hold every worker";
  slow.clear();  // their clients leave; the handlers end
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

// The header fields a handler reads are those the client sent, however the
// header arrived: whole in one read, after another request in the same
// read, or cut by the first read of a kept-alive connection (which reads
// 1,024 bytes), so that the rest comes in later reads, which move what the
// connection holds to the front of its buffer (a large first request
// leaves room enough for that); on the loop and on a worker, with and
// without a body.
TEST_F(Transport, HeaderFieldsReachTheHandlerAsSent) {
  Start();
  const std::string pad(3000, 'p');
  auto get = [](std::string_view path, std::string_view tag, std::string_view extra = "") {
    return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: x\r\nX-Tag: " + std::string(tag) + "\r\n" +
           std::string(extra) + "\r\n";
  };
  struct Case {
    std::string what;
    std::vector<std::string> writes;  // each sent once the answers before it are in
    std::string expect;               // the answers' bodies, in order
  };
  const std::vector<Case> cases = {
      {"on a worker", {get("/echo", "one")}, "tag=one pad=0 body=;"},
      {"on the loop", {get("/loop/echo", "one")}, "tag=one pad=0 body=;"},
      {"two in one write, on the loop",
       {get("/loop/echo", "first") + get("/loop/echo", "second")},
       "tag=first pad=0 body=;tag=second pad=0 body=;"},
      {"two in one write, on a worker then on the loop",
       {get("/echo", "first") + get("/loop/echo", "second")},
       "tag=first pad=0 body=;tag=second pad=0 body=;"},
      {"cut by the kept-alive read, on the loop",
       {get("/loop/echo", "first", "X-Pad: " + pad.substr(500) + "\r\n"),
        get("/loop/echo", "second", "X-Pad: " + pad + "\r\n")},
       "tag=first pad=2500 body=;tag=second pad=3000 body=;"},
      {"cut by the kept-alive read, on a worker",
       {get("/echo", "first", "X-Pad: " + pad.substr(500) + "\r\n"), get("/echo", "second", "X-Pad: " + pad + "\r\n")},
       "tag=first pad=2500 body=;tag=second pad=3000 body=;"},
      {"with a body read after the header",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nX-Tag: posted\r\nContent-Length: " + std::to_string(pad.size()) +
        "\r\n\r\n" + pad},
       "tag=posted pad=0 body=" + pad + ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bodies;  // each answer's, with its ';'
    for (std::size_t at = 0, end; (end = c.expect.find(';', at)) != std::string::npos; at = end + 1) {
      bodies.push_back(c.expect.substr(at, end + 1 - at));
    }
    RawClient client(port());
    std::size_t answers = 0;
    for (const auto& w : c.writes) {
      client.Send(w);
      for (std::size_t at = 0; (at = w.find(" HTTP/1.1\r\n", at)) != std::string::npos; ++at) {
        ++answers;
      }
      client.ReadUntil(bodies.at(answers - 1));
    }
    std::string got;
    const std::string& received = client.ReadUntil(bodies.back());
    for (std::size_t at = 0; (at = received.find("\r\n\r\n", at)) != std::string::npos;) {
      at += 4;
      const auto end = received.find(';', at);
      got += received.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    EXPECT_EQ(got, c.expect);
  }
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

// One kept connection carries answers of every form in turn; each answer
// is its own request's alone, whatever the request before it answered and
// however soon its worker let go of it.
TEST_F(Transport, EachAnswerOnAKeptConnectionIsItsOwn) {
  Start();
  RawClient c(port());
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    c.Send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string fixed = c.TakeThrough("fixed body");
    EXPECT_TRUE(fixed.starts_with("HTTP/1.1 203 ")) << fixed;
    EXPECT_NE(fixed.find("\r\nX-Fixed: 1\r\n"), std::string::npos) << fixed;
    c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string nothing = c.TakeThrough("\r\n\r\n");
    EXPECT_TRUE(nothing.starts_with("HTTP/1.1 204 ")) << nothing;
    EXPECT_EQ(nothing.find("X-Fixed"), std::string::npos) << nothing;
    c.Send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string plain = c.TakeThrough("GET /plain 0");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 ")) << plain;
    EXPECT_EQ(plain.find("X-Fixed"), std::string::npos) << plain;
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  // Nothing of an earlier answer followed the last one.
  c.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadToEnd()), "GET /last 0");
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
  ASSERT_TRUE(testutil::Eventually([&] { return in_handler_.load() == 1; }));
  c.Close();
  EXPECT_TRUE(testutil::Eventually([&] { return gone_seen_.load(); }));
}

TEST_F(Transport, PeerBoundClosesItsOldestIdleConnection) {
  Limits limits = TestServer::SmallLimits();
  limits.max_connections_per_peer = 3;
  Start(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(testutil::Eventually([&] { return server_->listener().Connections() == idle.size(); }));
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

// A stream has no end of its own: the drain ends it properly (its last
// chunk) instead of waiting out the grace for it.
TEST_F(Transport, ShutdownClosesIdleConnectionsAndEndsStreams) {
  Start();
  RawClient idle(port());
  RawClient stream(port());
  stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(stream.ReadUntil("data: {\"n\":1}\n\n").find("data: {\"n\":1}"), std::string::npos);
  ASSERT_TRUE(testutil::Eventually([&] { return server_->listener().Connections() == 2; }));

  auto stopped = server_->listener().Shutdown(20s);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(server_->listener().Connections(), 0u);
  EXPECT_EQ(idle.ReadToEnd(5s), "");
  EXPECT_TRUE(idle.eof());
  const std::string& rest = stream.ReadToEnd(5s);
  EXPECT_TRUE(stream.eof());
  EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << rest;
  RawClient late(port());
  EXPECT_FALSE(late.connected());
}

TEST_F(Transport, ProducedBodiesArePiecesOfAChunkedAnswer) {
  Start();
  const std::string want = BodyRows(kBodyRows);
  {
    // Whole, in several chunks, and the connection serves the next request.
    RawClient c(port());
    c.Send("GET /body HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("\r\n0\r\n\r\n", 20s);
    const std::string head = testutil::HeadOf(c.received());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    Dechunked d = Dechunk(BodyOf(c.received()));
    ASSERT_TRUE(d.data.has_value()) << "the body did not end with the last chunk";
    EXPECT_EQ(d.data->size(), want.size());
    EXPECT_TRUE(*d.data == want);
    EXPECT_GT(d.chunks, 1);
    c.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadToEnd().find("GET /next 0"), std::string::npos);
  }
  {
    // HTTP/1.0: the body ends with the connection.
    RawClient c(port());
    c.Send("GET /body HTTP/1.0\r\n\r\n");
    const std::string& got = c.ReadToEnd(20s);
    EXPECT_TRUE(c.eof());
    EXPECT_TRUE(BodyOf(got) == want) << testutil::HeadOf(got);
  }
  {
    // HEAD: the head alone; the producer is not run.
    const int before = produced_.load();
    RawClient c(port());
    c.Send("HEAD /body HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200 OK\r\n")) << c.received();
    c.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string& got = c.ReadToEnd();
    EXPECT_NE(got.find("GET /next 0"), std::string::npos) << got;
    EXPECT_EQ(got.find("row 0"), std::string::npos);
    EXPECT_EQ(produced_.load(), before);
  }
}

TEST_F(Transport, IncompleteBodiesAreNotEndedAndLeavingClientsStopTheProducer) {
  Start();
  {
    // What the producer wrote goes out, then the connection closes without
    // the last chunk.
    RawClient c(port());
    c.Send("GET /body-cut HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string& got = c.ReadToEnd();
    EXPECT_TRUE(c.eof());
    EXPECT_NE(BodyOf(got).find("[partial"), std::string::npos) << got;
    EXPECT_FALSE(Dechunk(BodyOf(got)).data.has_value()) << got;
  }
  {
    RawClient c(port());
    c.Send("GET /body-wait HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("wwww");
    ASSERT_NE(c.received().find("wwww"), std::string::npos) << c.received();
    EXPECT_FALSE(body_stop_seen_.load());
    c.Close();
    EXPECT_TRUE(testutil::Eventually([&] { return body_stop_seen_.load(); }));
  }
  EXPECT_TRUE(Serves());
}

TEST_F(Transport, ReadersThatStopReadingHoldTheProducerUntilTheAnswerEnds) {
  Limits limits = TestServer::SmallLimits();
  limits.write_timeout = 1s;
  Start(limits);
  const std::size_t total = kEndlessPieces * 64 * 1024;
  {
    // A client that takes the head and a little, then closes: the producer,
    // held back by the pipe, is let go with its write refused.
    RawClient c(port());
    c.Send("GET /body-endless HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("eeee");
    ASSERT_NE(c.received().find("eeee"), std::string::npos) << testutil::HeadOf(c.received());
    c.Close();
    ASSERT_TRUE(testutil::Eventually([&] { return endless_returned_.load(); }, 20s));
    EXPECT_TRUE(endless_refused_.load());
    EXPECT_LT(endless_written_.load(), total) << "the producer ran ahead of the client";
  }
  endless_written_ = 0;
  endless_refused_ = false;
  endless_returned_ = false;
  {
    // A client that stays connected and reads nothing: the answer is given
    // up when its time runs out, the producer let go and the connection
    // closed without the last chunk.
    RawClient c(port());
    c.Send("GET /body-endless HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testutil::Eventually([&] { return endless_returned_.load(); }, 30s));
    EXPECT_TRUE(endless_refused_.load());
    EXPECT_LT(endless_written_.load(), total);
    const std::string& got = c.ReadToEnd(30s);
    EXPECT_TRUE(c.eof());
    EXPECT_FALSE(Dechunk(BodyOf(got)).data.has_value());
  }
  EXPECT_TRUE(Serves());
}

}  // namespace
}  // namespace quenzo::http

namespace quenzo::http {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) != 0) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.append(fmt::format("%{:02X}", ch));
    }
  }
  return out;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// The pid on the first line of a body of "n=<line>" lines.
pid_t FirstPid(const std::string& body) {
  const auto at = body.find("n=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(body.c_str() + at + 2));
}

// A child's output read by the connection's loop: each line as it comes,
// the end's last bytes, and the child reaped (no zombie left) and its pipe
// closed however the answer ended.
TEST_F(Transport, LineBodiesFollowTheChildAndEndWithIt) {
  Limits limits = TestServer::SmallLimits();
  limits.write_timeout = 2s;
  Start(limits);
  struct Row {
    std::string name;
    std::string script;     // prints its pid first
    std::string method;     // GET or HEAD
    bool client_leaves;     // closes once the first line came
    std::string want_body;  // after the pid line ("" for no check)
    std::string want_end;
  };
  const std::vector<Row> rows = {
      {"the child ends", "echo $$; seq 1 3", "GET", false, "n=1\nn=2\nn=3\nend:eof ok\n", "eof"},
      {"a last line without newline, a failing child", "echo $$; printf tail; exit 3", "GET", false,
       "n=tail\nend:eof exit status 3\n", "eof"},
      {"the client leaves mid-stream", "echo $$ up; exec sleep 60", "GET", true, "", "client-gone"},
      {"the deadline passes", "echo $$; exec sleep 60", "GET", false, "end:time-up command cancelled\n", "time-up"},
      {"HEAD runs no body", "echo $$; exec sleep 60", "HEAD", false, "", "client-gone"},
  };
  const int before = OpenDescriptors();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(lines_mu_);
      lines_ended_.clear();
    }
    RawClient c(port());
    c.Send(row.method + " /lines?script=" + Escaped(row.script) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (row.method == "HEAD") {
      c.ReadUntil("\r\n\r\n");
      EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200 OK\r\n")) << c.received();
    } else if (row.client_leaves) {
      c.ReadUntil(" up\n", 5s);
      const pid_t pid = FirstPid(BodyOf(c.received()));
      ASSERT_GT(pid, 0) << c.received();
      c.Close();
      EXPECT_TRUE(testutil::Eventually([&] { return ::kill(pid, 0) == -1; })) << "the child outlived its client";
    } else {
      c.ReadUntil("\r\n0\r\n\r\n", 10s);
      Dechunked d = Dechunk(BodyOf(c.received()));
      ASSERT_TRUE(d.data.has_value()) << c.received();
      const pid_t pid = FirstPid(*d.data);
      ASSERT_GT(pid, 0) << *d.data;
      const std::string rest = d.data->substr(d.data->find('\n') + 1);
      EXPECT_EQ(rest, row.want_body);
      EXPECT_EQ(::kill(pid, 0), -1) << "the child is left running or unreaped";
      // The connection serves the next request.
      c.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_NE(c.ReadToEnd().find("GET /next 0"), std::string::npos);
    }
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(lines_mu_);
      return lines_ended_.size() == 1;
    }));
    std::lock_guard lock(lines_mu_);
    if (!lines_ended_.empty()) {
      EXPECT_EQ(lines_ended_.front(), row.want_end);
    }
  }
  EXPECT_TRUE(testutil::Eventually([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " > " << before;
}

// A body sent from its memory file is byte for byte the answer the copied
// body gives, whatever the connection does before and after it.
TEST_F(Transport, FileBodiesAreTheCopiedAnswersByteForByte) {
  Start();
  const std::string_view want = file_->bytes();
  RawClient c(port());
  c.Send("GET /file-copied HTTP/1.1\r\nHost: x\r\n\r\n");
  const SizedAnswer copied = TakeSizedAnswer(c);
  ASSERT_TRUE(copied.head.starts_with("HTTP/1.1 200 OK\r\n")) << copied.head;
  ASSERT_TRUE(copied.body == want) << copied.body.size() << " bytes";
  struct Step {
    const char* what;
    std::string requests;
    bool head_only;
  } steps[] = {
      {"a kept connection", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"again on it", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"HEAD", "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"two pipelined", "GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    c.Send(step.requests);
    for (std::size_t at = 0; (at = step.requests.find("GET ", at)) != std::string::npos || step.head_only; ++at) {
      const SizedAnswer a = TakeSizedAnswer(c, step.head_only);
      EXPECT_EQ(WithoutDate(a.head), WithoutDate(copied.head));
      if (step.head_only) {
        break;
      }
      EXPECT_TRUE(a.body == want) << a.body.size() << " bytes";
    }
    // Nothing of the file follows: the next answer on the connection is
    // the next request's, whole.
    c.Send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string plain = c.TakeThrough("GET /plain 0");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK\r\n")) << plain.substr(0, 200);
    EXPECT_EQ(BodyOf(plain), "GET /plain 0");
  }
}

// Making a large answer may take as much memory as it holds, even when the
// body itself is shared or a file's (an encoded listing): such an answer
// has the freed memory given back too, as a large copied one does.
TEST_F(Transport, LargeSharedAndFileAnswersGiveFreedMemoryBack) {
  Start();
  RawClient c(port());
  std::size_t trims = RuntimeTestAccess::Trims(server_->runtime());
  for (const char* path : {"/file", "/file-copied"}) {
    SCOPED_TRACE(path);
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(TakeSizedAnswer(c).body.size(), file_->bytes().size());
    EXPECT_TRUE(testutil::Eventually([&] { return RuntimeTestAccess::Trims(server_->runtime()) > trims; }));
    trims = RuntimeTestAccess::Trims(server_->runtime());
  }
}

// A client that leaves in the middle of a body sent from its file (its
// connection reset) costs the server nothing but that answer: the sending
// loop does not die of the broken pipe, and the next clients are served.
TEST_F(Transport, ClientsLeavingDuringAFileBodyLeaveTheServerServing) {
  Start();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    RawClient c(port());
    c.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    c.TakeThrough("\r\n\r\n");
    EXPECT_EQ(c.TakeBytes(1000).size(), 1000U);
    // Reset rather than closed: the server's next sends fail at once.
    linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    c.Close();
    EXPECT_TRUE(Serves());
  }
  EXPECT_TRUE(testutil::Eventually([&] { return server_->listener().Connections() == 0; }));
}

}  // namespace
}  // namespace quenzo::http
