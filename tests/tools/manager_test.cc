// The tools manager over a recording runner: the exact command of every
// tool (the target always after "--", or as dig's -q argument), the bounds
// put on counts, sizes and times, and that a refused request runs nothing.
// The port probe dials real loopback sockets.
#include "tools/manager.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "host/net_socket.h"
#include "testing/fake_runner.h"

namespace quenzo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A live run read to its end here, as the HTTP server's loop reads it: the
// event of each line, then the last one.
template <class Event>
std::vector<Event> Drain(LiveRun<Event> run) {
  std::vector<Event> got;
  // The descriptor is closed here, once, after the last read. Closing it earlier would lose output
  // still in the pipe.
  const int fd = run.program->TakeOutput();
  std::string output;
  char buf[4096];
  for (;;) {
    // The result of poll is not looked at, because the read below decides: 0 bytes means every
    // writer has closed, and EAGAIN means nothing was ready, so the loop waits again. Other errors
    // end the reading.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
      break;
    }
    // After EAGAIN n is -1. Raised to 0 it appends nothing, while the bare cast to size_t would
    // ask for a huge length.
    output.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  ::close(fd);
  // Lines are cut from the whole output, not from each read, so a line split over two reads still
  // reaches the handler in one piece.
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes all that remains, so an unfinished last
    // line is handled too. The handler may return nothing, as for a blank line.
    if (auto e = run.line(rest.substr(0, nl))) {
      got.push_back(*e);
    }
    // For "a\nb" nl is 1, so 2 characters go and "b" is left; then nl is npos and the whole rest
    // goes. Without that case npos + 1 would wrap to 0 and the loop would never end.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  run.program->Finish(true);
  // The closing event is asked for after every line was handled, since it carries totals gathered
  // from them, such as the hops_count of a traceroute.
  got.push_back(run.done());
  return got;
}

TEST(ToolCommands, ArgumentsBoundsAndTheTargetLast) {
  host::FakeRunner fake;
  Manager m(fake);
  // The spaces around the target are trimmed, the count of 100 is lowered to 30 and the size of
  // 70000 to 65500. Too large a value is bounded here, not refused.
  ASSERT_TRUE(m.RunPing({.target = " 10.0.0.2 ", .count = 100, .size = 70000, .interface = "eth0", .dont_frag = true}));
  // An interface name that fails the check is dropped and the ping still runs, without -I. The
  // count and size left out become 4 and 56.
  ASSERT_TRUE(m.RunPing({.target = "2001:db8::2", .interface = "eth0;reboot"}));
  ASSERT_TRUE(m.RunTraceroute({.target = "10.0.0.2"}));
  ASSERT_TRUE(m.RunTraceroute(
      {.target = "10.0.0.2", .max_hops = 50, .resolve = true, .interface = "wan0", .protocol = "icmp"}));
  // The protocol is matched by exact case: "ICMP" adds no -I, unlike "icmp" above.
  ASSERT_TRUE(m.RunTraceroute({.target = "10.0.0.2", .protocol = "ICMP"}));
  ASSERT_TRUE(m.RunDNSLookup("example.lab", "mx", "10.0.0.1"));
  // An empty record type is asked as A, and a server that looks like an option is left out of the
  // command instead of failing the request.
  ASSERT_TRUE(m.RunDNSLookup("example.lab", "", "-x"));
  // The report count is held between bounds: 50 becomes 10, and 0 becomes 3.
  ASSERT_TRUE(m.RunMTR("10.0.0.2", 50));
  ASSERT_TRUE(m.RunMTR("10.0.0.2", 0));
  EXPECT_THAT(
      fake.CallLines(),
      ElementsAre("ping -c 30 -s 65500 -W 5 -I eth0 -M do -- 10.0.0.2", "ping -c 4 -s 56 -W 5 -- 2001:db8::2",
                  "traceroute -m 15 -q 2 -w 1 -n -- 10.0.0.2", "traceroute -m 30 -q 2 -w 1 -I -i wan0 -- 10.0.0.2",
                  "traceroute -m 15 -q 2 -w 1 -n -- 10.0.0.2",
                  "dig +noall +answer +stats -t MX -q example.lab @10.0.0.1",
                  "dig +noall +answer +stats -t A -q example.lab", "mtr -n -r -c 10 -- 10.0.0.2",
                  "mtr -n -r -c 3 -- 10.0.0.2"));
  // The text of a command line does not show its timeout, so the bound is checked on the recorded
  // commands.
  for (const host::Command& c : fake.Calls()) {
    EXPECT_GT(c.timeout.count(), 0) << host::FakeRunner::Line(c) << ": every program has a time bound";
  }
}

TEST(ToolCommands, RefusedRequestsRunNothing) {
  host::FakeRunner fake;
  Manager m(fake);
  EXPECT_EQ(m.RunPing({.target = "-f"}).error().Message(), "invalid target host format");
  EXPECT_EQ(m.RunTraceroute({.target = ""}).error().Message(), "target host or IP is required");
  EXPECT_THAT(m.RunDNSLookup("x.lab", "A+B", "").error().Message(), StartsWith("invalid record type"));
  EXPECT_EQ(m.RunMTR("a;b", 3).error().Message(), "invalid target host format");
  EXPECT_EQ(m.StartLivePing({.target = "--help"}).error().Message(), "invalid target host format");
  EXPECT_EQ(m.StartLiveTraceroute({.target = "a b"}).error().Message(), "invalid target host format");
  // A live ping refuses a count above its limit, where the one-shot ping would lower it silently.
  EXPECT_EQ(m.StartLivePing({.target = "10.0.0.2", .count = 1001}).error().Message(),
            "invalid count: a live ping sends at most 1000 probes");
  EXPECT_EQ(m.RunPortProbe("10.0.0.2", 0, 1).error().Message(), "invalid port number: must be between 1 and 65535");
  EXPECT_EQ(m.RunPortProbe("10.0.0.2", 70000, 1).error().Message(), "invalid port number: must be between 1 and 65535");
  EXPECT_EQ(m.RunPortProbe("-p", 22, 1).error().Message(), "invalid target host format");
  EXPECT_THAT(fake.CallLines(), IsEmpty());
}

TEST(LivePing, EventsInOrderThenDone) {
  host::FakeRunner fake;
  fake.Expect("ping").Returns(
      "PING 10.0.0.2 (10.0.0.2) 56(84) bytes of data.\n"
      "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.5 ms\n"
      "\n--- 10.0.0.2 ping statistics ---\n"
      "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n");
  Manager m(fake);
  auto live = m.StartLivePing({.target = "10.0.0.2", .count = 1});
  ASSERT_TRUE(live) << live.error().Message();
  std::vector<std::string> types;
  for (const PingStreamEvent& e : Drain(std::move(*live))) {
    types.push_back(e.type);
  }
  EXPECT_THAT(types, ElementsAre("header", "reply", "raw", "stats", "done"));
  // A size of 0 means the default of 56, and the timeout of 99 is lowered to 30. With no count
  // there is no -c, so ping itself sets no end to the run.
  ASSERT_TRUE(m.StartLivePing({.target = "10.0.0.2", .size = 0, .timeout = 99}));
  EXPECT_THAT(fake.CallLines(), ElementsAre("ping -O -s 56 -W 3 -c 1 -- 10.0.0.2", "ping -O -s 56 -W 30 -- 10.0.0.2"));

  // A program that cannot start: the error, and no event at all.
  fake.Expect("traceroute").Fails(core::Error("exec: \"traceroute\": executable file not found in $PATH"));
  auto ran = m.StartLiveTraceroute({.target = "10.0.0.2"});
  ASSERT_FALSE(ran.has_value());
  EXPECT_THAT(ran.error().Message(), HasSubstr("executable file not found"));
}

TEST(LiveTraceroute, HeaderHopsDone) {
  host::FakeRunner fake;
  fake.Expect("traceroute")
      .Returns(
          "traceroute to 10.0.0.2 (10.0.0.2), 15 hops max, 60 byte packets\n"
          " 1  10.0.0.1  0.1 ms  0.1 ms\n"
          "garbage\n"
          " 2  * *\n");
  Manager m(fake);
  auto live = m.StartLiveTraceroute({.target = "10.0.0.2"});
  ASSERT_TRUE(live) << live.error().Message();
  std::vector<TracerouteStreamEvent> got = Drain(std::move(*live));
  // Five lines of thought are not needed: the "garbage" line gives no event, so header, two hops
  // and done make 4. The assertion also guards the indexing below.
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0].type, "header");
  EXPECT_EQ(got[1].type, "hop");
  EXPECT_EQ(got[1].hops_count, 1);
  EXPECT_EQ(got[2].hop->status, "timeout");
  EXPECT_EQ(got[2].hops_count, 2);
  EXPECT_EQ(core::json::EncodeBody(got[3]), "{\"type\":\"done\",\"hops_count\":2,\"raw\":\"Traceroute finished\"}\n");
}

TEST(PortProbe, OpenAndClosedOnTheLoopback) {
  Manager m;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    // Port 0 lets the kernel pick a free port, which is read back from the listener below, so the
    // test cannot clash with a service in use.
    auto listener = host::ListenTCP(*host::SocketAddress::FromLiteral(ip, 0));
    if (!listener && std::string(ip) == "::1") {
      continue;  // no IPv6 loopback here
    }
    ASSERT_TRUE(listener.has_value()) << ip;
    const int port = listener->LocalAddress()->Port();
    const std::string address = host::JoinHostPort(ip, port);
    auto open = m.RunPortProbe(ip, port, 0);
    ASSERT_TRUE(open.has_value());
    EXPECT_TRUE(open->open);
    EXPECT_EQ(open->error, "");
    // The port the kernel picked is expected to have no known service name. The empty name shows
    // as "()" in the raw output and is left out of the JSON.
    EXPECT_EQ(open->service, "");
    EXPECT_THAT(open->raw_output, StartsWith("Successfully connected to " + address + " () in "));
    EXPECT_THAT(core::json::EncodeBody(*open), ::testing::Not(HasSubstr("\"service\"")));
    // The listener must be closed before the second probe, so that the same port now refuses. A
    // refused connection is still an answer with open set to false, not a failed request.
    listener->Close();
    auto closed = m.RunPortProbe(ip, port, 1);
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->open);
    EXPECT_EQ(closed->error, "dial tcp " + address + ": connect: Connection refused");
    EXPECT_EQ(closed->raw_output, "Failed to connect to " + address + ": " + closed->error);
  }
}

TEST(Shutdown, EndsRunsAndRefusesNewOnes) {
  // After Stop the runner is asked with a token that has stopped already:
  // the real runner then starts nothing (and kills what runs).
  std::vector<bool> stopped;
  struct Spy final : host::CommandRunner {
    // Points to the test's own vector, and must be set before the first Run.
    std::vector<bool>* stopped;
    core::Result<host::CommandResult> Run(const host::Command&, std::stop_token stop) override {
      stopped->push_back(stop.stop_requested());
      // A cancelled run is returned as a result, not an error, which is why RunMTR still succeeds
      // after Stop.
      return host::CommandResult{.cancelled = stop.stop_requested()};
    }
  } spy;
  spy.stopped = &stopped;
  Manager n(spy);
  ASSERT_TRUE(n.RunMTR("10.0.0.2", 1));
  n.Stop();
  ASSERT_TRUE(n.RunMTR("10.0.0.2", 1));
  EXPECT_THAT(stopped, ElementsAre(false, true));
  // Live runs start nothing either.
  EXPECT_EQ(n.StartLivePing({.target = "10.0.0.2"}).error().Message(), "the router is shutting down");
  // The count is still 2, so the refused live ping never got as far as Run.
  EXPECT_EQ(stopped.size(), 2U);
}

}  // namespace
}  // namespace quenzo::tools
