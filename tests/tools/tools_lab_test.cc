// The diagnostic tools of the real daemon over HTTP, across two hops: the
// router sandbox reaches the target sandbox through a middle one that
// forwards (IPv4 and IPv6). Live ping and traceroute events arrive as the
// programs print them; a client that leaves, and a daemon that stops, end
// the program; DNS lookups ask a dnsmasq in the target; the port probe sees
// a listener, a closed port and a dropped one; MTR reports both hops.
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"
#include "tools/child_processes.h"

namespace quenzo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using core::json::Value;
using lab::Json;
using Router = lab::SignedInDaemon;
using lab::Sandbox;
using namespace std::chrono_literals;

// The tests start the real daemon in a sandbox, log in, call the tools over HTTP and compare the
// JSON with what the network built for the test must give. TwoHops lays the network and has to
// report Ready before a daemon starts, so that a failure afterwards points at the tools and not at
// the links. Live tools go through Stream, which runs a client in the background; Events and Types
// then turn its printed lines into values to compare. The last test needs one sandbox only and
// does its counting in a Python script run beside the daemon.
class ToolsLab : public lab::LabTest {};

// Router - middle - target, each link with IPv4 and IPv6 addresses; the
// middle forwards both.
class TwoHops {
 public:
  // Interfaces, addresses, forwarding and routes are set in that order, because each step names
  // something the earlier ones made: a default route, for one, is refused while its next hop lies
  // on no connected network.
  TwoHops() : router_("tlr"), middle_("tlm"), target_("tlt") {
    Check(router_.Link("eth0", middle_, "eth0", "10.34.1.1/24", "10.34.1.2/24"));
    Check(middle_.Link("eth1", target_, "eth0", "10.34.2.1/24", "10.34.2.2/24"));
    // With nodad the kernel skips duplicate address detection. Otherwise a new IPv6 address stays
    // tentative for a while and cannot be used as a source.
    Check(router_.Exec({"ip", "-6", "addr", "add", "fd34:1::1/64", "dev", "eth0", "nodad"}));
    Check(middle_.Exec({"ip", "-6", "addr", "add", "fd34:1::2/64", "dev", "eth0", "nodad"}));
    Check(middle_.Exec({"ip", "-6", "addr", "add", "fd34:2::1/64", "dev", "eth1", "nodad"}));
    Check(target_.Exec({"ip", "-6", "addr", "add", "fd34:2::2/64", "dev", "eth0", "nodad"}));
    // Without forwarding the middle would drop what arrives on one link for the other, and just
    // the first hop would ever answer.
    Check(middle_.Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}));
    Check(router_.Exec({"ip", "route", "add", "default", "via", "10.34.1.2"}));
    Check(router_.Exec({"ip", "-6", "route", "add", "default", "via", "fd34:1::2"}));
    Check(target_.Exec({"ip", "route", "add", "default", "via", "10.34.2.1"}));
    Check(target_.Exec({"ip", "-6", "route", "add", "default", "via", "fd34:2::1"}));
  }
  Sandbox& router() { return router_; }
  Sandbox& target() { return target_; }
  // Both families reach the target across the middle (neighbour discovery
  // and link-local addresses take a moment on fresh links).
  bool Ready() {
    // One try sends a single echo per family and waits at most a second for its reply. IPv6 is
    // tried only once IPv4 has answered, and both must answer in the same try. The result is false
    // when 20 seconds pass without that, so callers assert on it.
    return testutil::Eventually(
        [&] {
          return router_.Exec({"ping", "-c", "1", "-W", "1", "10.34.2.2"}).Ok() &&
                 router_.Exec({"ping", "-c", "1", "-W", "1", "fd34:2::2"}).Ok();
        },
        20s);
  }

 private:
  // Called from the constructor, where gtest's fatal ASSERT macros cannot be used. A failed step
  // is therefore recorded with its description and the remaining steps still run; the caller's
  // assertion on Ready is what stops the test.
  static void Check(const lab::ExecResult& r) { EXPECT_TRUE(r.Ok()) << r.Describe(); }
  Sandbox router_;
  Sandbox middle_;
  Sandbox target_;
};

// An event-stream client inside the router sandbox (sse_client.py), in the
// background: each event with the milliseconds since its request.
std::unique_ptr<lab::Daemon> Stream(Sandbox& box, const std::string& token, const std::string& path,
                                    const std::string& body = {}) {
  // The client gets its arguments as a plain list, with no shell between, so a path holding ? and
  // & needs no quoting.
  std::vector<std::string> args = {SSE_CLIENT, "--port", std::to_string(lab::kApiPort), "--token", token,
                                   "--path",   path};
  // Only a body makes the request a POST. Without one, the parameters have to be in the path's
  // query.
  if (!body.empty()) {
    args.insert(args.end(), {"--method", "POST", "--body", body});
  }
  // The client runs on after the return, so callers can read its output while events still arrive,
  // or stop it to play a client that leaves.
  return std::make_unique<lab::Daemon>(box, lab::DaemonOptions{.args = std::move(args), .binary = "/usr/bin/python3"});
}

// One event as the client saw it. The time counts from that client's own request, so times of two
// streams cannot be compared with each other.
struct Event {
  int t_ms = 0;
  Value event;
};

// Reads one JSON object per line and keeps those with an "event" member. A line that does not
// parse is skipped, and so is one without an event. This lets a test poll the output of a running
// client: a last line caught half written drops out now and is counted by a later call.
std::vector<Event> Events(const std::string& out) {
  std::vector<Event> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto v = core::json::Parse(line);
    if (v && v->contains("event")) {
      events.push_back({(*v)["t_ms"].get<int>(), (*v)["event"]});
    }
  }
  return events;
}

// Keeps the order of arrival, so a test can compare a whole stream with one list. Each event has
// to hold a string under "type", since the lookup is on a const value and adds nothing when the
// key is absent.
std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    out.push_back(e.event["type"]);
  }
  return out;
}

// Both live tools are followed from the first event to the last, once per address family, with the
// path through the middle router visible in the results.
TEST_F(ToolsLab, LivePingAndTracerouteAcrossTwoHops) {
  TwoHops net;
  ASSERT_TRUE(net.Ready());
  Router router(net.router());
  ASSERT_TRUE(router.ready()) << router.daemon().Output();
  const std::string token = lab::Login(net.router());

  // The IPv4 ping from the query (a GET), the IPv6 one from a body.
  for (const std::string target : {"10.34.2.2", "fd34:2::2"}) {
    SCOPED_TRACE(target);
    // Only an IPv6 address contains a colon, so the target's text decides the family and with it
    // the form of the request.
    const bool v6 = target.find(':') != std::string::npos;
    auto client = v6 ? Stream(net.router(), token, "/api/tools/ping/stream",
                              core::json::DumpBody(Value{{"target", target}, {"count", 3}}))
                     : Stream(net.router(), token, "/api/tools/ping/stream?target=" + target + "&count=3");
    // The end mark comes when the stream is over, so the list taken afterwards is complete and its
    // last element really is the last event.
    ASSERT_TRUE(client->WaitForOutput("\"end\": true", 30s)) << client->Output();
    std::vector<Event> events = Events(client->Stdout());
    ASSERT_FALSE(events.empty()) << client->Output();
    EXPECT_LT(events.front().t_ms, 1000) << "the first event comes at once";
    EXPECT_EQ(events.front().event["type"], "header");
    // The whole sequence is fixed here because the checks after it go by position: the replies are
    // events 1 to 3. With echoes a second apart, the first and third lie about 2000 ms apart, and
    // the bound of 1500 leaves room for jitter. Output held back until the program's end would put
    // them almost 0 ms apart.
    EXPECT_THAT(Types(events), ElementsAre("header", "reply", "reply", "reply", "raw", "stats", "stats", "done"));
    // Events come as the program prints them: a second apart.
    EXPECT_GE(events[3].t_ms - events[1].t_ms, 1500);
    const Value& reply = events[1].event;
    EXPECT_EQ(reply["from"], target);
    // The target sends its reply with Linux's default TTL of 64, and the middle takes one off when
    // it forwards: 64 - 1 = 63.
    EXPECT_EQ(reply["ttl"], 63) << "one router on the way";
    EXPECT_EQ(reply["seq"], 1);
    EXPECT_EQ(events.back().event["packets_recv"], 3);
  }

  for (const auto& [target, first, second] :
       {std::tuple<std::string, std::string, std::string>{"10.34.2.2", "10.34.1.2", "10.34.2.2"},
        {"fd34:2::2", "fd34:1::2", "fd34:2::2"}}) {
    SCOPED_TRACE(target);
    auto client = Stream(net.router(), token, "/api/tools/traceroute/stream",
                         core::json::DumpBody(Value{{"target", target}, {"max_hops", 5}}));
    ASSERT_TRUE(client->WaitForOutput("\"end\": true", 60s)) << client->Output();
    std::vector<Event> events = Events(client->Stdout());
    // Fatal on a mismatch, since the lines below read events 1, 2 and 3 by index.
    ASSERT_EQ(Types(events), (std::vector<std::string>{"header", "hop", "hop", "done"})) << client->Stdout();
    EXPECT_LT(events.front().t_ms, 1000);
    EXPECT_EQ(events[1].event["hop"]["ip"], first);
    EXPECT_EQ(events[2].event["hop"]["ip"], second);
    // Two probes go to a hop, and a time for each shows that neither was lost.
    EXPECT_EQ(events[2].event["hop"]["times_ms"].size(), 2U);
    EXPECT_EQ(events[3].event["hops_count"], 2);
  }
}

// Covers the two ways a live program has to end early. The programs are observed from outside, as
// child processes of the daemon, and not through what the API says of them.
TEST_F(ToolsLab, TheProgramEndsWhenItsClientLeavesOrTheDaemonStops) {
  TwoHops net;
  ASSERT_TRUE(net.Ready());
  Router router(net.router());
  ASSERT_TRUE(router.ready()) << router.daemon().Output();
  const std::string token = lab::Login(net.router());
  const pid_t daemon = router.daemon().Pid();

  // A ping without count runs until its client goes.
  auto client = Stream(net.router(), token, "/api/tools/ping/stream?target=10.34.2.2");
  // Three events are the header and at least two more lines of output, so the ping is known to be
  // running and streaming before its client is taken away.
  ASSERT_TRUE(testutil::Eventually([&] { return Events(client->Stdout()).size() >= 3; }, 20s)) << client->Output();
  std::vector<pid_t> pings = testing::Children(daemon, "ping");
  // Exactly one child named ping: the next checks follow this PID, and a second one would leave it
  // unclear whose program it is.
  ASSERT_EQ(pings.size(), 1U);
  // Nothing tells the daemon to end the ping. It has to notice the closed connection and end the
  // program by itself within five seconds.
  client->Stop();
  EXPECT_TRUE(testutil::Eventually([&] { return testing::Gone(pings[0]); }, 5s))
      << "ping " << pings[0] << " outlived its client";

  // Two live programs, then the daemon is told to stop: the programs end as
  // shutdown begins, so each stream ends with its last event and the HTTP
  // server drains without running out its grace.
  auto ping = Stream(net.router(), token, "/api/tools/ping/stream?target=10.34.2.2");
  auto ping6 = Stream(net.router(), token, "/api/tools/ping/stream?target=fd34:2::2");
  ASSERT_TRUE(testutil::Eventually([&] { return testing::Children(daemon, "ping").size() == 2; }, 20s));
  // The PIDs are read again, because the vector still holds the first ping, which has ended.
  pings = testing::Children(daemon, "ping");
  // The signal goes out only after both programs were seen running; sent earlier, it could find a
  // stream without a program and prove nothing.
  router.daemon().Signal(SIGTERM);
  EXPECT_TRUE(testutil::Eventually([&] { return testing::Gone(pings[0]) && testing::Gone(pings[1]); }, 10s));
  // An exit status of 0 within the limit means an orderly shutdown and not a death by signal.
  EXPECT_EQ(router.daemon().Wait(20s), 0);
  for (auto* stream : {ping.get(), ping6.get()}) {
    ASSERT_TRUE(stream->WaitForOutput("\"end\": true", 10s)) << stream->Output();
    std::vector<Event> events = Events(stream->Stdout());
    ASSERT_FALSE(events.empty()) << stream->Output();
    // A stream that was merely cut off would end with a reply or the header. Closing with "done"
    // shows that the end of the program's output was still read and passed on to the client.
    EXPECT_EQ(events.back().event["type"], "done") << stream->Stdout();
  }
  EXPECT_THAT(router.daemon().Output(), Not(HasSubstr("Server shutdown error"))) << "a live stream held the drain";
}

// These tools answer once with a full result. Both servers run in the target sandbox, so each
// request crosses the middle router too.
TEST_F(ToolsLab, DNSLookupPortProbeAndMTR) {
  TwoHops net;
  ASSERT_TRUE(net.Ready());
  Router router(net.router());
  ASSERT_TRUE(router.ready()) << router.daemon().Output();
  // The empty configuration file, --no-resolv and --no-hosts keep the machine's own settings out,
  // so the answers come from the records given here alone. It stays in the foreground to remain
  // under the Daemon object, and logs to its standard error, where the wait below finds the word
  // "started".
  lab::Daemon dns(net.target(),
                  lab::DaemonOptions{.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                              "--no-hosts", "--listen-address=10.34.2.2", "--bind-interfaces",
                                              "--host-record=lookup.lab,10.34.2.99,fd34:2::99",
                                              "--txt-record=txt.lab,hello big world", "--log-facility=-"},
                                     .binary = "/usr/sbin/dnsmasq"});
  ASSERT_TRUE(dns.WaitForOutput("started", 20s)) << dns.Output();
  // A listener on 8081 (both families); 8082 is closed; 8083 is dropped.
  lab::Daemon listener(
      net.target(), lab::DaemonOptions{.args = {"-c",
                                                "import socket,time\n"
                                                "s=socket.socket(socket.AF_INET6)\ns.bind(('::',8081))\ns.listen(8)\n"
                                                "print('listening',flush=True)\n"
                                                "while True:\n  c,_=s.accept()\n  c.close()\n"},
                                       .binary = "/usr/bin/python3"});
  // The script prints this after listen() has returned, so a probe that follows cannot come too
  // early and find the port closed.
  ASSERT_TRUE(listener.WaitForOutput("listening", 20s)) << listener.Output();
  // DROP discards the SYN silently, while a port without a listener answers with a reset. That
  // difference separates "i/o timeout" from "Connection refused" in the table of probes.
  ASSERT_TRUE(net.target().Exec({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8083", "-j", "DROP"}).Ok());

  struct Lookup {
    std::string type;
    std::string value;
  };
  // One type is given in lower case, so the lookup has to accept it in either case.
  for (const Lookup& l : std::vector<Lookup>{{"A", "10.34.2.99"}, {"aaaa", "fd34:2::99"}}) {
    auto r =
        router.Do("POST", "/api/tools/dns",
                  core::json::DumpBody(Value{{"domain", "lookup.lab"}, {"type", l.type}, {"server", "10.34.2.2"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    Value v = Json(r);
    ASSERT_EQ(v["records"].size(), 1U) << v.dump();
    EXPECT_EQ(v["records"][0]["value"], l.value);
    // The question had no final dot; the answer carries the fully qualified name.
    EXPECT_EQ(v["records"][0]["name"], "lookup.lab.");
    EXPECT_EQ(v["server"], "10.34.2.2#53(10.34.2.2)");
  }
  Value txt = Json(router.Do("POST", "/api/tools/dns", R"({"domain":"txt.lab","type":"TXT","server":"10.34.2.2"})"));
  ASSERT_EQ(txt["records"].size(), 1U) << txt.dump();
  // A TXT value keeps the quotes around its text, and its spaces do not split it into several
  // records.
  EXPECT_EQ(txt["records"][0]["value"], "\"hello big world\"");

  struct Probe {
    std::string target;
    int port;
    bool open;
    std::string error;
  };
  // One row for each outcome, with the open port tried over both families. The error text is
  // compared whole, so its wording, address and port are part of what the API promises.
  const std::vector<Probe> probes = {
      {"10.34.2.2", 8081, true, ""},
      {"fd34:2::2", 8081, true, ""},
      {"10.34.2.2", 8082, false, "dial tcp 10.34.2.2:8082: connect: Connection refused"},
      {"10.34.2.2", 8083, false, "dial tcp 10.34.2.2:8083: i/o timeout"},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.target + " " + std::to_string(p.port));
    auto r = router.Do("POST", "/api/tools/port-probe",
                       core::json::DumpBody(Value{{"target", p.target}, {"port", p.port}, {"timeout", 1}}));
    // A closed or dropped port is still a successful probe: the status is 200 and the result
    // stands in the body.
    ASSERT_EQ(r.status, 200) << r.body;
    Value v = Json(r);
    EXPECT_EQ(v["open"], p.open) << v.dump();
    // A missing "error" counts as an empty one, so the answer for an open port may leave the key
    // out.
    EXPECT_EQ(v.value("error", ""), p.error);
    // The probe was given one second. The bound of 990 ms allows a little for timer rounding, and
    // still rules out an answer given before the wait was over.
    if (p.port == 8083) {
      EXPECT_GE(v["latency_ms"].get<double>(), 990) << "a dropped port waits out its time-out";
    }
  }
  // Sent without a time-out, so the default has to do. The brackets keep the colons of an IPv6
  // address apart from the one before the port.
  Value v6 = Json(router.Do("POST", "/api/tools/port-probe", R"({"target":"fd34:2::2","port":8081})"));
  EXPECT_THAT(v6["raw_output"].get<std::string>(), HasSubstr("[fd34:2::2]:8081"));

  Value mtr = Json(router.Do("POST", "/api/tools/mtr", R"({"target":"10.34.2.2","count":2})"));
  // Checked fatally because both hops are read by index below: the middle first, then the target.
  ASSERT_EQ(mtr["hops"].size(), 2U) << mtr.dump();
  EXPECT_EQ(mtr["hops"][0]["host"], "10.34.1.2");
  EXPECT_EQ(mtr["hops"][1]["host"], "10.34.2.2");
  // The count asked for is the number of probes sent to a hop, and all of them must have come
  // back.
  EXPECT_EQ(mtr["hops"][1]["sent"], 2);
  EXPECT_EQ(mtr["hops"][1]["loss_pct"], 0);

  // Traceroute and ping without a stream give the same facts in one JSON answer; the hop limit of
  // 4 leaves room beyond the two hops there are.
  Value trace = Json(router.Do("POST", "/api/tools/traceroute", R"({"target":"fd34:2::2","max_hops":4})"));
  ASSERT_EQ(trace["hops"].size(), 2U) << trace.dump();
  EXPECT_EQ(trace["hops"][1]["ip"], "fd34:2::2");
  Value ping = Json(router.Do("POST", "/api/tools/ping", R"({"target":"fd34:2::2","count":2})"));
  EXPECT_EQ(ping["status"], "ok") << ping.dump();
  EXPECT_EQ(ping["replies"].size(), 2U);
}

}  // namespace
}  // namespace quenzo::tools

namespace quenzo::tools {
namespace {

// 200 live pings opened at once by one read session (and left open): the
// session's bound lets a few run and answers 429 to the rest; the running
// ones hold no thread, so the daemon's threads stay where they were and
// its descriptors near, and the
// administrator's requests are answered as quickly as before.
constexpr const char* kStreamFlood = R"py(
import json, os, socket, sys, time
port, pid, reader, admin = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def threads():
    with open("/proc/%s/status" % pid) as f:
        return int([l for l in f if l.startswith("Threads:")][0].split()[1])
def fds():
    return len(os.listdir("/proc/%s/fd" % pid))
def request(token, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("GET %s HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer %s\r\n\r\n" % (path, token)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return s, int(head.split(b" ", 2)[1]), head
def admin_seconds():
    start = time.monotonic()
    s, status, _ = request(admin, "/api/auth/me")
    s.close()
    assert status == 200, status
    return time.monotonic() - start
out = {"threads_before": threads(), "fds_before": fds(), "admin_before": admin_seconds()}
statuses, kept, refusal = {}, [], ""
for i in range(200):
    s, status, head = request(reader, "/api/tools/ping/stream?target=127.0.0.1")
    statuses[status] = statuses.get(status, 0) + 1
    if status == 200:
        kept.append(s)
    else:
        if not refusal:
            body = head.split(b"\r\n\r\n", 1)[1]
            while len(body) < 20:
                body += s.recv(4096)
            refusal = body.decode(errors="replace")
        s.close()
def pings():
    n = 0
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)
            n += fields[0].endswith("(ping") and fields[1].split()[1] == pid
        except (OSError, IndexError):
            pass
    return n
deadline = time.monotonic() + 30
while pings() < len(kept) and time.monotonic() < deadline:
    time.sleep(0.05)  # poll interval while the programs start
out.update({"pings": pings(), "statuses": statuses, "refusal": refusal, "threads_after": threads(), "fds_after": fds(),
            "admin_after": admin_seconds()})
print(json.dumps(out))
)py";

// The script measures the daemon before and after the flood, and the test judges the differences,
// so it does not depend on how many threads or descriptors a fresh daemon has.
TEST_F(ToolsLab, LiveStreamsOfOneSessionAreBounded) {
  // A single sandbox is enough, as the pings go to the loopback address.
  Sandbox box("tls");
  Router router(box);
  ASSERT_TRUE(router.ready()) << router.daemon().Output();
  const std::string admin = lab::Login(box);
  // The flood needs a login of its own. The bound is counted per session, so with the
  // administrator's token it would be his session that fills up.
  auto made = box.Http("POST", lab::kApiPort, "/api/users",
                       core::json::DumpBody(Value{{"username", "viewer"}, {"password", "viewer-pw"}, {"role", "read"}}),
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + admin}});
  ASSERT_EQ(made.status, 201) << made.body;
  auto login = lab::LoginAnswer(box, "viewer", "viewer-pw");
  const std::string reader = Json(login).value("token", "");
  ASSERT_FALSE(reader.empty()) << login.body;

  // The arguments follow the order in which the script unpacks sys.argv[1] to [4]. Standard error
  // is kept apart so that a warning cannot spoil the one JSON line on standard output, and the
  // limit of 120 seconds exceeds the 30 the script may spend waiting for its pings.
  auto r = box.Exec({"python3", "-c", kStreamFlood, std::to_string(lab::kApiPort),
                     std::to_string(router.daemon().Pid()), reader, admin},
                    {.timeout = 120s, .merge_stderr = false});
  auto got = core::json::Parse(r.output);
  ASSERT_TRUE(r.Ok() && got && got->is_object()) << r.Describe() << r.output << r.error;
  const Value& v = *got;
  SCOPED_TRACE(v.dump());
  // Python's json turns the integer statuses into string keys, hence "200" and "429". The accepted
  // sockets stay open in the script, so no place becomes free and 4 + 196 accounts for the 200
  // requests.
  EXPECT_EQ(v["statuses"].value("200", 0), 4);
  EXPECT_EQ(v["statuses"].value("429", 0), 196);
  EXPECT_EQ(v["refusal"],
            "{\"error\":\"too many diagnostics running for this session; wait for one to end (at most 4 at once)\"}\n");
  // Four pings, carried by the event loop: no thread of their own, and a
  // connection, an output pipe and a process descriptor each.
  EXPECT_LE(v["threads_after"].get<int>() - v["threads_before"].get<int>(), 1);
  // Three descriptors for each of four streams make 12, with 8 to spare, so 20 in all. If each of
  // the 196 refused connections kept even one open, the bound would be far exceeded.
  EXPECT_LE(v["fds_after"].get<int>() - v["fds_before"].get<int>(), 4 * 3 + 8);
  EXPECT_LT(v["admin_after"].get<double>(), v["admin_before"].get<double>() + 1.0);
  // The script counts processes by name and parent, so this shows real children of the daemon: one
  // for each accepted stream, none for a refused one.
  EXPECT_EQ(v["pings"], 4);
}

}  // namespace
}  // namespace quenzo::tools
