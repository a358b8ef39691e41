// The tools endpoints over the real tools manager on a recording runner:
// refused input answers 400 (one-shot) or one "error" event (live) and runs
// nothing; live events are "data: <json>" lines in the order of the
// program's output; the read role may open the GET streams only.
#include "tools/api_handlers.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "core/json.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/wait.h"
#include "tools/manager.h"

namespace quenzo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using api::testing::Call;
using api::testing::StreamEvents;

// Runs the tools endpoints behind an api server that holds nothing else, with each test getting a
// new runner, manager and server. A request goes through Post or Get to the server, on to the
// endpoints and the manager, and ends at the fake runner, whose recorded call lines show what
// would have been run. The tests therefore check two things: the answer the client sees, and the
// commands that did or did not reach the runner.
class ToolsEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = api::testing::ServeOnly([this](api::Binder& b) { return b.Serve(endpoints_, Routes()); });
    // A fatal failure here makes gtest skip the test body, so no test dereferences a null server_;
    // TearDown still runs, and it needs only the manager.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  // Stops the manager while the server and the runner still exist, since members are destroyed
  // only after TearDown.
  void TearDown() override { manager_.Stop(); }
  // The token picks the role: tok-full by default, tok-read where a test needs the read role.
  api::Response Post(const std::string& path, const std::string& body, const std::string& token = "tok-full") {
    return Call(*server_, "POST", path, {{"Authorization", "Bearer " + token}}, body);
  }
  api::Response Get(const std::string& target, const std::string& token = "tok-full") {
    return Call(*server_, "GET", target, {{"Authorization", "Bearer " + token}});
  }

  // Declaration order matters: the manager is built from the runner and the endpoints from the
  // manager. Destruction goes the other way, so the server is gone before anything its handlers
  // use.
  host::FakeRunner fake_;
  Manager manager_{fake_};
  Endpoints endpoints_{manager_};
  std::unique_ptr<api::Server> server_;
};

TEST_F(ToolsEndpoints, BadInputAnswers400AndRunsNothing) {
  struct Case {
    std::string path;
    std::string body;
    std::string answer;
  };
  // An answer ending in * is compared as a prefix, for parser messages whose tail is not pinned;
  // the others must match whole. Targets with a leading dash matter because a program could read
  // them as options. Ports 0 and 70000 fall outside 1 to 65535 on either side. The delimiter j is
  // needed where the text itself contains a parenthesis followed by a quote, which would end a
  // plain raw string early.
  const std::vector<Case> cases = {
      {"/api/tools/ping", R"({"target":"-c"})", R"({"error":"invalid target host format"})"},
      {"/api/tools/ping", R"({"target":"--help"})", R"({"error":"invalid target host format"})"},
      {"/api/tools/ping", R"({"target":""})", R"({"error":"target host or IP is required"})"},
      {"/api/tools/ping", R"({"target":"10.0.0.1;reboot"})", R"({"error":"invalid target host format"})"},
      {"/api/tools/traceroute", R"j({"target":"$(id)"})j", R"({"error":"invalid target host format"})"},
      {"/api/tools/mtr", R"({"target":"-r","count":5})", R"({"error":"invalid target host format"})"},
      {"/api/tools/dns", R"({"domain":"+short"})", R"({"error":"domain: invalid target host format"})"},
      {"/api/tools/dns", R"({"domain":"x.lab","type":"A -x"})",
       R"j({"error":"invalid record type: use letters and digits only (such as A, AAAA, MX)"})j"},
      {"/api/tools/dns", R"({"domain":"x.lab","type":"zzz"})",
       R"j({"error":"unknown record type \"ZZZ\": use a DNS record type (such as A, AAAA, MX, TXT) or TYPEnnn"})j"},
      {"/api/tools/port-probe", R"({"target":"10.0.0.1","port":0})",
       R"({"error":"invalid port number: must be between 1 and 65535"})"},
      {"/api/tools/port-probe", R"({"target":"10.0.0.1","port":70000})",
       R"({"error":"invalid port number: must be between 1 and 65535"})"},
      {"/api/tools/port-probe", R"({"target":"-oX","port":22})", R"({"error":"invalid target host format"})"},
      {"/api/tools/ping", "{", "{\"error\":\"Invalid JSON: json: parse error at line 1, column 2*"},
      {"/api/tools/ping", R"({"target":5})", "{\"error\":\"Invalid JSON: json: cannot decode number*"},
      {"/api/tools/mtr", "", "{\"error\":\"Invalid JSON: *"},
  };
  for (const Case& c : cases) {
    api::Response w = Post(c.path, c.body);
    EXPECT_EQ(w.status, 400) << c.path << " " << c.body;
    if (c.answer.back() == '*') {
      EXPECT_THAT(w.body, StartsWith(c.answer.substr(0, c.answer.size() - 1))) << c.body;
    } else {
      // One-shot bodies end in a newline, which the table leaves out.
      EXPECT_EQ(w.body, c.answer + "\n") << c.body;
    }
  }
  // Live streams say it in one event.
  for (const std::string& target : {std::string("/api/tools/ping/stream?target=-x"),
                                    std::string("/api/tools/ping/stream?target=10.0.0.1&count=5000"),
                                    std::string("/api/tools/traceroute/stream?target=a%20b")}) {
    api::Response w = Get(target);
    // A refused stream still answers 200: the refusal travels as an event, not as a status.
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(w.headers.Get("X-Accel-Buffering"), "no");
    std::vector<std::string> events = StreamEvents(w);
    // Fatal, because events[0] is read next.
    ASSERT_EQ(events.size(), 1U) << target;
    auto e = core::json::Parse(events[0]);
    EXPECT_EQ((*e)["type"], "error");
    EXPECT_EQ((*e)["raw"], "Error: " + (*e)["message"].get<std::string>());
  }
  api::Response w = Get("/api/tools/ping/stream?target=-x");
  EXPECT_EQ(
      StreamEvents(w),
      std::vector<std::string>{
          R"({"type":"error","message":"invalid target host format","raw":"Error: invalid target host format"})"});
  // The runner is never reset, so this one check covers each table row and each stream above.
  EXPECT_THAT(fake_.CallLines(), IsEmpty());
}

TEST_F(ToolsEndpoints, LivePingFromTheQueryOrTheBody) {
  fake_.Expect("ping").Returns(
      "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
      "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.1 ms\n"
      "no answer yet for icmp_seq=2\n"
      "64 bytes from 10.0.0.1: icmp_seq=3 ttl=64 time=0.3 ms\n"
      "\n--- 10.0.0.1 ping statistics ---\n"
      "3 packets transmitted, 2 received, 33.3333% packet loss, time 2003ms\n"
      "rtt min/avg/max/mdev = 0.100/0.200/0.300/0.100 ms\n");
  // The read role may open the GET form.
  api::Response w = Get("/api/tools/ping/stream?target=10.0.0.1&count=3&size=x&dont_frag=1", "tok-read");
  std::vector<std::string> types;
  for (const std::string& e : StreamEvents(w)) {
    types.push_back((*core::json::Parse(e))["type"]);
  }
  // The output has eight lines and the blank one gives no event: seven events, with the statistics
  // heading as raw, and then the closing done.
  EXPECT_THAT(types, ElementsAre("header", "reply", "timeout", "reply", "raw", "stats", "stats", "done"));
  // The body wins when it names a target; what does not decode is ignored.
  api::Response p = Post("/api/tools/ping/stream", R"({"target":"10.0.0.1","count":2,"size":"big"})");
  // The figures come from the program's output, not from the request: count is 2, yet packets_sent
  // is 3. The loss carries more digits than the printed 33.3333%, as one lost of three gives.
  EXPECT_EQ(
      StreamEvents(p).back(),
      R"({"type":"done","packets_sent":3,"packets_recv":2,"packet_loss_pct":33.33333333333333,"min_rtt_ms":0.1,"avg_rtt_ms":0.2,"max_rtt_ms":0.3,"raw":"Ping finished"})");
  // Neither size=x nor "big" decodes, so both runs show -s 56. Only the first asked for dont_frag
  // and has -M do.
  EXPECT_THAT(fake_.CallLines(),
              ElementsAre("ping -O -s 56 -W 3 -c 3 -M do -- 10.0.0.1", "ping -O -s 56 -W 3 -c 2 -- 10.0.0.1"));
  // The read role may not run anything with POST.
  EXPECT_EQ(Post("/api/tools/ping", R"({"target":"10.0.0.1"})", "tok-read").status, 403);
  EXPECT_EQ(Post("/api/tools/ping/stream", R"({"target":"10.0.0.1"})", "tok-read").status, 403);
  // Still the two streams from above: the 403 answers came without a run.
  EXPECT_EQ(fake_.CallLines().size(), 2U);
}

TEST_F(ToolsEndpoints, OneShotAnswers) {
  fake_.Expect("ping").Returns("4 packets transmitted, 4 received, 0% packet loss, time 3004ms\n", 0);
  fake_.Expect("mtr").Returns("  1.|-- 10.0.0.1   0.0%     3    0.1   0.1   0.1   0.2   0.0\n", 1);
  fake_.Expect("dig").Returns(";; Query time: 4 msec\n", 9);
  api::Response ping = Post("/api/tools/ping", R"({"target":"10.0.0.1"})");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ((*core::json::Parse(ping.body))["status"], "ok");
  api::Response mtr = Post("/api/tools/mtr", R"({"target":"10.0.0.1"})");
  EXPECT_EQ(mtr.status, 200) << "a program that fails still answers with its output";
  EXPECT_EQ((*core::json::Parse(mtr.body))["hops"].size(), 1U);
  api::Response dns = Post("/api/tools/dns", R"({"domain":"x.lab","server":"not valid"})");
  EXPECT_EQ(dns.status, 200);
  // The request named no type, so A is filled in; the time of 4 is taken from the output, and no
  // records gives an empty array rather than a missing key.
  EXPECT_EQ(dns.body,
            "{\"domain\":\"x.lab\",\"type\":\"A\",\"server\":\"not valid\",\"query_time_ms\":4,\"records\":[],"
            "\"raw_output\":\";; Query time: 4 msec\\n\"}\n");
}

}  // namespace
// Runs at once are bounded per session: beyond the bound a request answers
// 429 with the reason and runs nothing, and the slots come back as the
// runs end.
TEST_F(ToolsEndpoints, RunsBeyondTheSessionsBoundAnswer429) {
  // Keeps each ping running until Release, so that the slots stay taken while the refusals are
  // checked.
  testutil::HeldCommand held(fake_, "ping");
  // Read from the manager, but the refusal text below spells out 4, so a changed bound needs that
  // text changed too.
  const std::size_t bound = manager_.Runs().options().per_session;
  // Sized beforehand so that each thread writes its own element without a lock, and declared
  // outside the block so that it outlives the threads.
  std::vector<int> statuses(bound);
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < bound; ++i) {
      runs.emplace_back([&, i] { statuses[i] = Post("/api/tools/ping", R"({"target":"10.0.0.1"})").status; });
    }
    // Until every held ping has reached the runner a slot may be free, and a request below could
    // get it instead of a 429.
    ASSERT_TRUE(testutil::Eventually([&] { return fake_.CallLines().size() == bound; }));
    // One body with both target and domain serves all four paths. The tools share one bound, and
    // the stream too answers a real 429 here, unlike its 200 for bad input.
    for (const char* path : {"/api/tools/ping", "/api/tools/mtr", "/api/tools/dns", "/api/tools/ping/stream"}) {
      api::Response refused = Post(path, R"({"target":"10.0.0.1","domain":"x.lab"})");
      EXPECT_EQ(refused.status, 429) << path;
      EXPECT_EQ(refused.body,
                "{\"error\":\"too many diagnostics running for this session; wait for one to end (at most 4 at "
                "once)\"}\n")
          << path;
    }
    EXPECT_EQ(fake_.CallLines().size(), bound) << "nothing more ran";
    // Comes before the block ends, where the jthreads join and would otherwise wait on held pings.
    held.Release();
  }
  // Safe to read only now that the threads have been joined.
  EXPECT_THAT(statuses, ::testing::Each(200));
  EXPECT_EQ(manager_.Runs().Running(), 0U);
  EXPECT_EQ(Post("/api/tools/ping", R"({"target":"10.0.0.1"})").status, 200);
}

TEST_F(ToolsEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace quenzo::tools
