// The firewall of the real norvane-router against the real kernel,
// iptables-restore, ipset and conntrack, with real packets; every change goes
// through the API. Three sandboxes:
//
//   lan (10.10.1.2, default via the router) --- router --- wan (10.20.1.2, no route back)
//                                   lan0 10.10.1.1 | wan0 10.20.1.1
//
// The router runs the daemon with its interface roles (lan0 LAN, wan0 WAN) in
// a metadata file at a -meta path of its own; quenzo-lab-probe listens and
// connects on the three hosts.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/lab_router.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::firewall {
namespace {

using core::json::Value;
using lab::Sandbox;
using labtest::kMeta;
using labtest::kRoles;
using labtest::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Folder of the daemon's settings files inside the router sandbox. Tests write a file here before
// StartRouter to stand for stored state, and read the files back to see what a change or a start
// left on disk.
constexpr const char* kFolder = labtest::kFirewallFolder;
constexpr const char* kPython = "/usr/bin/python3";

// The values are the probe program's exit codes, so a Verdict cast to int can be set beside
// ExecResult::exit directly. Exit 1 is left out on purpose of the mapping: it is none of the three
// outcomes and has to show up as a mismatch.
enum class Verdict { kAnswered = 0, kRefused = 2, kNoAnswer = 3 };

// Takes the raw exit code and not a Verdict, so that a code outside the three keeps its number: an
// exit of 1 becomes "exit 1", which equals no expected name and says in the failure text what the
// probe really did.
std::string VerdictName(int exit) {
  switch (exit) {
    case 0:
      return "answered";
    case 2:
      return "refused";
    case 3:
      return "no answer";
    default:
      return "exit " + std::to_string(exit);
  }
}

// The lines of a listing without comments and counters, for "nothing
// changed" checks while packets flow.
std::string Stable(const std::string& text) {
  // Walks the text line by line. A last line without a newline ends at text.size(), which puts pos
  // one past the end and stops the loop, so that line is still taken once.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // iptables-save writes the time of the listing into its comment lines, so two listings of the
    // same rules would differ if these stayed in.
    if (line.starts_with('#')) {
      continue;
    }
    // Cuts the counters off a chain's policy line: ":INPUT ACCEPT [12:3456]" becomes ":INPUT
    // ACCEPT". Only lines that begin with a colon are cut, so a rule whose text happens to hold "
    // [" is compared whole.
    if (auto b = line.find(" ["); line.starts_with(':') && b != std::string::npos) {
      line.resize(b);
    }
    // Puts the newline back on each kept line, also on a last line that came without one, so that
    // two texts with the same lines compare equal.
    out += line + "\n";
  }
  return out;
}

// The three hosts, their links and the processes on them, built anew by each test. The constructor
// lays out the network but does not start the daemon: tests first open listeners or place stored
// files and then call StartRouter, because what the daemon finds at its start is part of what they
// check. Changes go in through Call, packets through Probe and Ping, and Tables, Sets and Files
// take the snapshots to compare.
class Net {
 public:
  Net() {
    Must(router_.Link("lan0", lan_, "eth0", "10.10.1.1/24", "10.10.1.2/24"));
    Must(router_.Link("wan0", wan_, "eth0", "10.20.1.1/24", "10.20.1.2/24"));
    Must(lan_.Exec({"ip", "route", "add", "default", "via", "10.10.1.1"}));
    // Without forwarding the kernel would pass nothing between lan0 and wan0, and each forward
    // rule would look like a drop.
    Must(router_.Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    // The roles must be on disk before StartRouter, since the first apply already resolves the
    // interface lists LAN and WAN from them. This is an EXPECT because a fatal gtest assertion
    // cannot stand in a constructor.
    EXPECT_TRUE(router_.WriteFile(kMeta, kRoles));
  }

  Sandbox& lan() { return lan_; }
  Sandbox& router() { return router_; }
  Sandbox& wan() { return wan_; }

  // Starts a listener that lives as long as the Net. It returns only after the probe program has
  // printed "listening", so a probe sent right afterwards cannot meet a port that is not open yet
  // and report a refusal the firewall had no part in.
  void Listen(Sandbox& box, const std::string& proto, int port) {
    auto d = std::make_unique<lab::Daemon>(
        box, lab::DaemonOptions{.args = {"listen", proto, std::to_string(port)}, .binary = LAB_PROBE});
    // On a timeout the assertion leaves the function before the push_back, so the listener that
    // never got ready is destroyed with d and not kept.
    ASSERT_TRUE(d->WaitForOutput("listening")) << d->Output();
    daemons_.push_back(std::move(d));
  }

  // Starts the daemon (a fresh start: load, defaults, apply) and signs in.
  void StartRouter() { router_daemon_.Start(); }
  // Followed by StartRouter this is a restart: the sandbox and the files in kFolder stay as they
  // are in between, which lets a test damage a settings file or check that a second start leaves
  // it alone.
  void StopRouter() { router_daemon_.Stop(); }
  std::string RouterOutput() const { return router_daemon_.Output(); }

  Reply Call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return router_daemon_.Call(method, path, body);
  }

  // One probe from a host: exit 0 answered, 2 refused, 3 no answer.
  lab::ExecResult Probe(Sandbox& from, const std::string& proto, const std::string& host, int port, Verdict expected) {
    // The expected verdict only picks how long to wait and never changes the result. A dropped
    // packet makes the probe sit out its whole timeout, so 1.5 seconds keep the test short; where
    // an answer is due, 10 seconds keep a slow machine from looking like a drop.
    const int timeout_ms = expected == Verdict::kNoAnswer ? 1500 : 10000;
    return from.Exec({LAB_PROBE, "connect", proto, host, std::to_string(port), "-timeout", std::to_string(timeout_ms)});
  }
  // Returns whether a reply came. As in Probe, the expectation only chooses the wait, here in
  // seconds: up to 10 for a reply that should come, 2 for one that should not.
  bool Ping(Sandbox& from, const std::string& host, bool expect_reply) {
    return from.Exec({"ping", "-c", "1", "-W", expect_reply ? "10" : "2", host}).Ok();
  }

  // What the host's tables and sets are, and the settings files.
  std::string Tables() {
    // Without a table argument iptables-save lists each table in use, so a comparison of two
    // results also notices a change to nat or mangle made by a request that was about the filter.
    auto r = router_.Exec({"iptables-save"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    return Stable(r.output);
  }
  // Compared as it is, without Stable. The tests that compare two of these listings hold one
  // stored network in a list and have no rule that adds addresses while packets flow.
  std::string Sets() {
    auto r = router_.Exec({"ipset", "list"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    return r.output;
  }
  // The four settings files joined in a fixed order. A file that is absent counts as "<missing>",
  // so a request that creates or removes a file is noticed just like one that rewrites it.
  std::string Files() {
    std::string out;
    for (const char* f : {"filter.json", "nat.json", "mangle.json", "address_lists.json"}) {
      out += router_.ReadFile(std::string(kFolder) + "/" + f).value_or("<missing>");
    }
    return out;
  }

  // Keeps a probe running in the background (a held connection).
  lab::Daemon& Background(Sandbox& box, std::vector<std::string> args) {
    // The process is not waited for here: what shows that it is ready depends on its arguments, so
    // callers wait for their own text, such as "ok local=" for a held connection. The returned
    // reference stays valid when more daemons are added, because the vector holds pointers and
    // moves only those.
    daemons_.push_back(
        std::make_unique<lab::Daemon>(box, lab::DaemonOptions{.args = std::move(args), .binary = LAB_PROBE}));
    return *daemons_.back();
  }

 private:
  // A fatal gtest assertion returns from the function it stands in and so needs one that returns
  // void. This wrapper gives the constructor that place, and prints the command's own description
  // when a set-up step failed.
  static void Must(const lab::ExecResult& r) { ASSERT_TRUE(r.Ok()) << r.Describe(); }

  Sandbox lan_{"fwl"};
  Sandbox router_{"fwr"};
  Sandbox wan_{"fww"};
  // After the sandboxes: destroyed first.
  std::vector<std::unique_ptr<lab::Daemon>> daemons_;
  // Built over router_, so it has to stay declared below it. As the last member it is also the
  // first destroyed: the daemon goes before the listeners and before the sandbox it runs in.
  labtest::Router router_daemon_{router_};
};

class FirewallLab : public lab::LabTest {};

#define EXPECT_OK(reply) EXPECT_EQ((reply).status, 200) << (reply).raw

struct Request {
  std::string method;
  std::string path;
  std::string body;
};
// One packet exchange of a table row. The port is ignored for kPing, where the rows write 0, and a
// ping knows only two results: any verdict but kAnswered means that no reply may come.
struct Probe {
  enum Kind { kTCP, kUDP, kPing } kind;
  // A pointer to one of Net's accessors, so a row can name its host without holding a reference to
  // a sandbox; the loop applies it to the test's own Net.
  Sandbox& (Net::*from)();
  std::string host;
  int port;
  Verdict verdict;
  std::string reply;  // a part of the listener's answer, when answered
};
// First all the changes are made, then all the probes are sent. Steps of a row build on each
// other: what a step changed still holds in the next one, until the row's cleanup.
struct Step {
  std::vector<Request> changes;
  std::vector<Probe> probes;
};
// All rows share one router, so the cleanup has to bring back the state the next row starts from.
// It is listed by hand because some rows must undo more than rules, such as an interface role, and
// because the rule is deleted before the address list it refers to.
struct Row {
  std::string name;
  std::vector<Step> steps;
  std::vector<Request> cleanup;
};

// Runs a table of changes and probes against one daemon. Rows run in order on the state the
// earlier ones left, so a new row must clean up after itself or stand at the end, as the rename
// does.
TEST_F(FirewallLab, VerdictsFollowEveryChange) {
  Net net;
  // The listeners come in pairs so that a rule can be seen to hit one and spare the other: tcp/80
  // with tcp/22, and udp/53 with udp/5353 for the range 1024-65535. Port 80 on the lan host is the
  // target of the port forward, and 2222 on the router is for rules of the input chain.
  net.Listen(net.wan(), "tcp", 80);
  net.Listen(net.wan(), "tcp", 22);
  net.Listen(net.wan(), "udp", 53);
  net.Listen(net.wan(), "udp", 5353);
  net.Listen(net.lan(), "tcp", 80);
  net.Listen(net.router(), "tcp", 2222);
  {
    // A link of the router's own that a role can be given to (a second LAN
    // interface that carries no probe).
    auto r = net.router().Exec({"ip", "link", "add", "spare0", "type", "veth", "peer", "name", "spare1"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }
  net.StartRouter();

  const auto lan = &Net::lan;
  const auto wan = &Net::wan;
  // In the row on moving, both rules match tcp/80 and the first one decides. With v-drop ahead of
  // v-acc there is no answer; v-acc moved up is met first and lets the connection through; with
  // v-acc disabled the packet reaches v-drop again; with v-drop disabled too, nothing is left to
  // stop it. Each of the four steps thus turns the verdict round, so a change that was stored but
  // not applied cannot go unnoticed.
  const std::vector<Row> rows = {
      {"nothing but the defaults: everything passes, wan sees the router's WAN address",
       {{{},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, "from 10.20.1.1:"},
          {Probe::kTCP, lan, "10.20.1.2", 22, Verdict::kAnswered, ""},
          {Probe::kUDP, lan, "10.20.1.2", 5353, Verdict::kAnswered, "from 10.20.1.1:"},
          {Probe::kTCP, lan, "10.10.1.1", 2222, Verdict::kAnswered, ""},
          {Probe::kPing, wan, "10.20.1.1", 0, Verdict::kAnswered, ""}}}},
       {}},
      {"forward drop of tcp/22 from lan to wan while tcp/80 passes",
       {{{{"POST", "/api/firewall/filter",
           R"({"id":"v-ssh","chain":"forward","action":"drop","protocol":"tcp","dst_port":"22","in_interface_list":"LAN"})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 22, Verdict::kNoAnswer, ""},
          {Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-ssh", ""}}},
      {"reject with tcp-reset on input, seen by the client",
       {{{{"POST", "/api/firewall/filter",
           R"({"id":"v-rst","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"tcp","dst_port":"2222"})"}},
         {{Probe::kTCP, lan, "10.10.1.1", 2222, Verdict::kRefused, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-rst", ""}}},
      {"dst-nat from router:8080 to lan:80",
       {{{{"POST", "/api/firewall/nat",
           R"({"id":"v-dnat","chain":"dstnat","action":"dst-nat","protocol":"tcp","dst_port":"8080","in_interface_list":"WAN","to_addresses":"10.10.1.2","to_ports":"80"})"}},
         {{Probe::kTCP, wan, "10.20.1.1", 8080, Verdict::kAnswered, "from 10.20.1.2:"}}}},
       {{"DELETE", "/api/firewall/nat/v-dnat", ""}}},
      {"drop by source address list; a disabled entry passes",
       {{{{"POST", "/api/firewall/address-lists", R"({"id":"v-al1","name":"lan hosts","address":"10.10.1.2"})"},
          {"POST", "/api/firewall/filter",
           R"({"id":"v-src","chain":"forward","action":"drop","src_address_list":"lan hosts"})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kNoAnswer, ""}}},
        {{{"POST", "/api/firewall/address-lists/v-al1/state", R"({"disabled":true})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-src", ""}, {"DELETE", "/api/firewall/address-lists/v-al1", ""}}},
      {"drop by destination address list",
       {{{{"POST", "/api/firewall/address-lists", R"({"id":"v-al2","name":"wan-nets","address":"10.20.1.0/24"})"},
          {"POST", "/api/firewall/filter",
           R"({"id":"v-dst","chain":"forward","action":"drop","dst_address_list":"wan-nets"})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kNoAnswer, ""},
          {Probe::kUDP, lan, "10.20.1.2", 53, Verdict::kNoAnswer, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-dst", ""}, {"DELETE", "/api/firewall/address-lists/v-al2", ""}}},
      {"an in-interface list WAN resolved by role",
       {{{{"POST", "/api/firewall/filter",
           R"({"id":"v-wan","chain":"input","action":"drop","protocol":"icmp","in_interface_list":"wan"})"}},
         {{Probe::kPing, wan, "10.20.1.1", 0, Verdict::kNoAnswer, ""},
          {Probe::kPing, lan, "10.10.1.1", 0, Verdict::kAnswered, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-wan", ""}}},
      {"move and disable change the verdict",
       {{{{"POST", "/api/firewall/filter",
           R"({"id":"v-drop","chain":"forward","action":"drop","protocol":"tcp","dst_port":"80"})"},
          {"POST", "/api/firewall/filter",
           R"({"id":"v-acc","chain":"forward","action":"accept","protocol":"tcp","dst_port":"80"})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kNoAnswer, ""}}},
        {{{"POST", "/api/firewall/filter/v-acc/move", R"({"direction":"up"})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, ""}}},
        {{{"POST", "/api/firewall/filter/v-acc/state", R"({"disabled":true})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kNoAnswer, ""}}},
        {{{"POST", "/api/firewall/filter/v-drop/state", R"({"disabled":true})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-drop", ""}, {"DELETE", "/api/firewall/filter/v-acc", ""}}},
      {"the port form 1024-65535 is accepted and matches",
       {{{{"POST", "/api/firewall/filter",
           R"({"id":"v-hi","chain":"forward","action":"drop","protocol":"udp","dst_port":"1024-65535"})"}},
         {{Probe::kUDP, lan, "10.20.1.2", 5353, Verdict::kNoAnswer, ""},
          {Probe::kUDP, lan, "10.20.1.2", 53, Verdict::kAnswered, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-hi", ""}}},
      {"a negated list leaves out every interface of the role, one or several",
       {{{{"POST", "/api/firewall/filter",
           R"({"id":"v-notlan","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","in_interface_list":"!LAN"})"}},
         {{Probe::kTCP, wan, "10.20.1.1", 2222, Verdict::kNoAnswer, ""},
          {Probe::kTCP, lan, "10.10.1.1", 2222, Verdict::kAnswered, ""}}},
        // A second LAN interface: the rule still holds, for both.
        {{{"POST", "/api/interfaces/spare0/metadata", R"({"role":"LAN","description":""})"}},
         {{Probe::kTCP, wan, "10.20.1.1", 2222, Verdict::kNoAnswer, ""},
          {Probe::kTCP, lan, "10.10.1.1", 2222, Verdict::kAnswered, ""}}}},
       {{"DELETE", "/api/firewall/filter/v-notlan", ""},
        {"POST", "/api/interfaces/spare0/metadata", R"({"role":"","description":""})"}}},
      {"a role change applies the list rules at once: the drop and the default masquerade follow it",
       {{{{"POST", "/api/firewall/filter",
           R"({"id":"v-lanin","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","in_interface_list":"LAN"})"}},
         {{Probe::kTCP, lan, "10.10.1.1", 2222, Verdict::kNoAnswer, ""},
          {Probe::kTCP, wan, "10.20.1.1", 2222, Verdict::kAnswered, ""}}},
        // The WAN link tagged LAN: dropped there too, and no longer
        // masqueraded (the wan host has no route back to the lan).
        {{{"POST", "/api/interfaces/wan0/metadata", R"({"role":"LAN","description":""})"}},
         {{Probe::kTCP, wan, "10.20.1.1", 2222, Verdict::kNoAnswer, ""},
          {Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kNoAnswer, ""}}},
        {{{"POST", "/api/interfaces/wan0/metadata", R"({"role":"WAN","description":""})"}},
         {{Probe::kTCP, wan, "10.20.1.1", 2222, Verdict::kAnswered, ""},
          {Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, "from 10.20.1.1:"}}}},
       {{"DELETE", "/api/firewall/filter/v-lanin", ""}}},
      {"a masquerade to a port maps the source port to it",
       {{{{"POST", "/api/firewall/nat",
           R"({"id":"v-mports","chain":"srcnat","action":"masquerade","protocol":"udp","out_interface_list":"WAN","to_ports":"5000"})"},
          {"POST", "/api/firewall/nat/v-mports/move", R"({"direction":"up"})"}},
         {{Probe::kUDP, lan, "10.20.1.2", 5353, Verdict::kAnswered, "from 10.20.1.1:5000\n"},
          {Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, "from 10.20.1.1:"}}}},
       {{"DELETE", "/api/firewall/nat/v-mports", ""}}},
      // Last: the link keeps its new name. The masquerade follows the WAN
      // role to it; on the old name the wan host would see the lan's
      // address, to which it has no route.
      {"a rename of the WAN link keeps the masquerade on it",
       {{{{"POST", "/api/interfaces/wan0/rename", R"({"new_name":"uplink0"})"}},
         {{Probe::kTCP, lan, "10.20.1.2", 80, Verdict::kAnswered, "from 10.20.1.1:"}}}},
       {}},
  };
  for (const auto& row : rows) {
    // Adds the row's name to each failure below, since all rows fail on the same few source lines.
    SCOPED_TRACE(row.name);
    for (const auto& step : row.steps) {
      // A failed change does not end the row: the cleanup still has to run, or a rule left behind
      // would spoil the verdicts of the rows after it.
      for (const auto& c : step.changes) {
        EXPECT_OK(net.Call(c.method, c.path, c.body)) << c.path;
      }
      for (const auto& p : step.probes) {
        Sandbox& from = (net.*(p.from))();
        if (p.kind == Probe::kPing) {
          // Both sides are booleans, so a reply that should not have come fails just like a
          // missing one.
          EXPECT_EQ(net.Ping(from, p.host, p.verdict == Verdict::kAnswered), p.verdict == Verdict::kAnswered)
              << "ping " << p.host;
          continue;
        }
        const std::string proto = p.kind == Probe::kTCP ? "tcp" : "udp";
        auto r = net.Probe(from, proto, p.host, p.port, p.verdict);
        // Compares the names and not the numbers, so a failure reads "no answer" against
        // "answered".
        EXPECT_EQ(VerdictName(r.exit), VerdictName(static_cast<int>(p.verdict)))
            << proto << " " << p.host << ":" << p.port << ": " << r.output;
        if (!p.reply.empty()) {
          EXPECT_THAT(r.output, HasSubstr(p.reply));
        }
      }
    }
    for (const auto& c : row.cleanup) {
      EXPECT_OK(net.Call(c.method, c.path, c.body)) << c.path;
    }
  }
  // Printed once, after the last cleanup. The tables are therefore those of the end and show what
  // rows left behind, not the rules of the row that failed; the daemon's output covers the whole
  // run.
  if (HasFailure()) {
    ADD_FAILURE() << net.Tables() << net.RouterOutput();
  }
}

// The rule c-web is there only to count, since tcp/80 passes by the defaults as well. Each counter
// is read through the API, so the test covers both the kernel's numbers and the way the daemon
// assigns them to its rules.
TEST_F(FirewallLab, CountersGrowAndResetZeroesTheFilterTableOnly) {
  Net net;
  net.Listen(net.wan(), "tcp", 80);
  net.StartRouter();
  EXPECT_OK(net.Call("POST", "/api/firewall/filter",
                     R"({"id":"c-web","chain":"forward","action":"accept","protocol":"tcp","dst_port":"80"})"));
  // Fetches the listing anew for each call and returns the packet count of one rule. An empty id
  // stands for the first srcnat rule, the default masquerade, whose id is generated and so not
  // known here. If no rule fits, the test fails and 0 is returned, so a later comparison does not
  // hide the cause.
  auto counter = [&](const char* kind, const std::string& id) -> std::uint64_t {
    Reply r = net.Call("GET", std::string("/api/firewall/") + kind);
    for (const auto& rule : r.json) {
      if (rule.value("id", "") == id || (id.empty() && rule.value("chain", "") == "srcnat")) {
        return rule.value("packets", std::uint64_t{0});
      }
    }
    ADD_FAILURE() << "no rule " << id << " in " << r.raw;
    return 0;
  };
  // Fatal, because the counts compared below mean nothing if the connection was not made.
  ASSERT_EQ(net.Probe(net.lan(), "tcp", "10.20.1.2", 80, Verdict::kAnswered).exit, 0);
  const std::uint64_t first = counter("filter", "c-web");
  // At least one and not exactly one: a connection attempt that is sent again passes the rule
  // again.
  EXPECT_GE(first, 1U);
  ASSERT_EQ(net.Probe(net.lan(), "tcp", "10.20.1.2", 80, Verdict::kAnswered).exit, 0);
  EXPECT_GT(counter("filter", "c-web"), first);
  const std::uint64_t nat_before = counter("nat", "");
  EXPECT_GE(nat_before, 2U);  // the default masquerade saw both connections

  EXPECT_OK(net.Call("POST", "/api/firewall/reset-counters"));
  EXPECT_EQ(counter("filter", "c-web"), 0U);
  // No probe is sent between the two reads of the nat counter, so the value must be exactly the
  // same; a reset that took in the nat table would show 0 here.
  EXPECT_EQ(counter("nat", ""), nat_before);
}

// The stored list and the rule that uses it come first, so that the snapshots of tables, sets and
// files hold something a refused request could damage.
TEST_F(FirewallLab, RefusalsChangeNothing) {
  Net net;
  net.StartRouter();
  EXPECT_OK(
      net.Call("POST", "/api/firewall/address-lists", R"({"id":"r-al","name":"blocked","address":"192.0.2.0/24"})"));
  EXPECT_OK(net.Call("POST", "/api/firewall/filter",
                     R"({"id":"r-use","chain":"forward","action":"drop","src_address_list":"blocked"})"));
  const std::string tables = net.Tables();
  const std::string sets = net.Sets();
  const std::string files = net.Files();
  // Makes sure that the snapshot really shows the list. An empty listing would also equal itself
  // at the end and prove nothing.
  ASSERT_THAT(sets, HasSubstr("192.0.2.0/24"));

  // Each request breaks one rule of the input. A few need a second look: "!80" negates a port,
  // which is not taken; the long list name has 29 characters, which with the "nv_" that the sets
  // carry on the host makes 32, one more than ipset allows; and the request to kill a connection
  // gives only a protocol and a port, not the whole five-tuple.
  const std::vector<Request> refusals = {
      {"POST", "/api/firewall/filter", R"({"id":"r1\\","chain":"input","action":"drop"})"},
      {"POST", "/api/firewall/filter", R"({"src_address":"10.0.0.1\" -j ACCEPT","action":"drop"})"},
      {"POST", "/api/firewall/filter", R"({"chain":"-P","action":"drop"})"},
      {"POST", "/api/firewall/filter", R"({"in_interface":"!","action":"drop"})"},
      {"POST", "/api/firewall/filter", R"({"chain":"input","action":"tarpit"})"},
      {"POST", "/api/firewall/nat", R"({"chain":"srcnat","action":"drop"})"},
      {"POST", "/api/firewall/filter", R"({"chain":"input","action":"drop","protocol":"tcp","dst_port":"!80"})"},
      {"POST", "/api/firewall/address-lists", R"({"name":"geo_GR","address":"10.0.0.1"})"},
      {"POST", "/api/firewall/address-lists", R"({"name":"abcdefghijklmnopqrstuvwxyz123","address":"10.0.0.1"})"},
      {"POST", "/api/firewall/address-lists", R"({"name":"v6","address":"2001:db8::1"})"},
      {"POST", "/api/firewall/address-lists", R"({"name":"names","address":"localhost"})"},
      {"POST", "/api/firewall/connections/kill", R"({"protocol":"tcp","dport":80})"},
      // Nothing fail-open from an empty body, on any table.
      {"POST", "/api/firewall/filter", "{}"},
      {"POST", "/api/firewall/nat", "{}"},
      {"POST", "/api/firewall/mangle", "{}"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward"})"},
      {"POST", "/api/firewall/nat", R"({"chain":"dstnat"})"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting"})"},
      // Conditions no match of this router enforces are refused, never
      // dropped from the line.
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","layer7_protocol":"http"})"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","tls_host":"*.example.com"})"},
      {"POST", "/api/firewall/nat", R"({"chain":"dstnat","action":"dst-nat","to_addresses":"10.10.1.2","psd":"21"})"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"accept","ipv4_options":"any"})"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"accept","hotspot":"auth"})"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","pcc":"both-addresses:2/0"})"},
      {"POST", "/api/firewall/filter", R"({"chain":"output","action":"drop","src_mac_address":"02:00:00:00:00:99"})"},
      // Nor actions it cannot carry out, or that lack what they act with.
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"route","route":"10.20.1.2"})"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"sniff-tzsp","sniff_target":"10.20.1.2"})"},
      {"POST", "/api/firewall/mangle", R"({"chain":"forward","action":"clear-df"})"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"strip-ipv4-options"})"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"mark-packet"})"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"jump"})"},
      {"POST", "/api/firewall/nat", R"({"chain":"dstnat","action":"dst-nat","protocol":"tcp","dst_port":"80"})"},
      {"POST", "/api/firewall/filter",
       R"({"chain":"input","action":"add-src-to-address-list","address_list":"seen","address_list_timeout":"soon"})"},
  };
  // Status 400 means that the request was turned down as input, before the host was asked. A 500
  // would mean that it got as far as an apply that failed, which is a different promise and has a
  // test of its own.
  for (const auto& r : refusals) {
    Reply reply = net.Call(r.method, r.path, r.body);
    EXPECT_EQ(reply.status, 400) << r.body << ": " << reply.raw;
    EXPECT_EQ(reply.json.value("error", false), true) << r.body;
    // The text has to tell the user what is wrong: either it begins with "invalid " or it says
    // that something is required.
    EXPECT_THAT(reply.json.value("message", ""), ::testing::AnyOf(StartsWith("invalid "), HasSubstr("required")))
        << r.body;
  }
  // Compared once after all requests. A change made by any of them would show here, though not
  // which one made it; the status checks above are the ones that name the request.
  EXPECT_EQ(net.Tables(), tables);
  EXPECT_EQ(net.Sets(), sets);
  EXPECT_EQ(net.Files(), files);
}

// Covers the case that input checks cannot see: the request is well formed, and only the kernel
// says no. The apply has to be all or nothing across tables, sets, files and the daemon's own list
// of rules.
TEST_F(FirewallLab, ARuleTheKernelRefusesAtCommitChangesNothing) {
  Net net;
  net.StartRouter();
  EXPECT_OK(
      net.Call("POST", "/api/firewall/address-lists", R"({"id":"h-al","name":"blocked","address":"192.0.2.0/24"})"));
  EXPECT_OK(net.Call("POST", "/api/firewall/filter",
                     R"({"id":"h-use","chain":"forward","action":"drop","src_address_list":"blocked"})"));
  // Taken while both the list and its rule are in place and the roles are still the usual ones, so
  // it is the state the failed apply has to return to.
  const std::string tables = net.Tables();
  const std::string sets = net.Sets();
  const std::string files = net.Files();

  // The roles change on disk, so the refused apply also carries a new nat
  // table; the nat section commits before the filter one fails.
  ASSERT_TRUE(net.router().WriteFile(kMeta, R"({"interfaces":{"lan0":{"role":"WAN"},"wan0":{"role":"WAN"}}})"));
  // A TCP reset can only answer TCP, so the kernel does not take this REJECT for udp. The roles
  // were changed in the file and not through the API, so this request is the first apply to see
  // them: with lan0 and wan0 both WAN, the nat table it carries differs from the one in force.
  Reply r = net.Call("POST", "/api/firewall/filter",
                     R"({"id":"h-bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"udp"})");
  EXPECT_EQ(r.status, 500) << r.raw;
  // The message has to name the rule at fault, h-bad, although the host was handed a whole set of
  // rules at once.
  EXPECT_THAT(r.json.value("message", ""), StartsWith("failed to apply iptables: rule h-bad: "));
  EXPECT_THAT(r.json.value("message", ""), HasSubstr("exit status"));
  // Covers the nat table as well. If its new masquerade lines had stayed after the filter part
  // failed, this comparison would find them.
  EXPECT_EQ(net.Tables(), tables);
  EXPECT_EQ(net.Sets(), sets);
  EXPECT_EQ(net.Files(), files);
  // The files alone would not show a rule that was kept in memory, so the listing is asked too.
  Reply listed = net.Call("GET", "/api/firewall/filter");
  EXPECT_THAT(listed.raw, ::testing::Not(HasSubstr("h-bad")));

  // The next, unrelated change applies.
  ASSERT_TRUE(net.router().WriteFile(kMeta, kRoles));
  EXPECT_OK(net.Call("POST", "/api/firewall/filter",
                     R"({"id":"h-next","chain":"input","action":"accept","protocol":"icmp"})"));
  EXPECT_THAT(net.Tables(), HasSubstr("--comment \"id:h-next\" -j ACCEPT"));
}

// A stored rule the host refuses (a reset on udp, as from a backup made
// where that was taken) is left out at start and shown as not applied with
// the host's reason, and every other change still applies.
TEST_F(FirewallLab, AStoredRuleTheHostRefusesIsShownAndStopsNoOtherChange) {
  // Two of the listeners are on the wan host and one on the lan host, so that a filter rule, a
  // port forward and an address list can each be checked with packets while the refused rule is
  // still stored.
  Net net;
  net.Listen(net.wan(), "tcp", 80);
  net.Listen(net.wan(), "tcp", 22);
  net.Listen(net.lan(), "tcp", 80);
  ASSERT_TRUE(net.router().WriteFile(std::string(kFolder) + "/filter.json",
                                     R"([{"id":"ok","chain":"input","action":"accept","protocol":"icmp"},
                                         {"id":"bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"udp"}])",
                                     0600));
  net.StartRouter();
  // Returns the reason shown for one rule. An applied rule gives "", also when the field is
  // absent, and a rule missing from the listing gives "<no rule>", so that a lost rule is not
  // taken for an applied one.
  auto not_applied = [&](const std::string& id) {
    for (const Value& r : net.Call("GET", "/api/firewall/filter").json) {
      if (r.value("id", "") == id) {
        return r.value("not_applied", "");
      }
    }
    return std::string("<no rule>");
  };
  // The refused rule stays in the listing with its reason while the rule stored beside it is
  // applied; the two checks on the tables below confirm the same on the host.
  EXPECT_THAT(not_applied("bad"), StartsWith("refused by the host: "));
  EXPECT_EQ(not_applied("ok"), "");
  EXPECT_THAT(net.Tables(), HasSubstr("id:ok"));
  EXPECT_THAT(net.Tables(), ::testing::Not(HasSubstr("id:bad")));

  // An unrelated rule, a NAT rule and a list entry each apply.
  EXPECT_OK(net.Call("POST", "/api/firewall/filter",
                     R"({"id":"p-ssh","chain":"forward","action":"drop","protocol":"tcp","dst_port":"22"})"));
  // Anything but an answer will do here: what matters is that the connection does not come
  // through.
  EXPECT_NE(VerdictName(net.Probe(net.lan(), "tcp", "10.20.1.2", 22, Verdict::kNoAnswer).exit), "answered");
  EXPECT_EQ(VerdictName(net.Probe(net.lan(), "tcp", "10.20.1.2", 80, Verdict::kAnswered).exit), "answered");
  EXPECT_OK(net.Call(
      "POST", "/api/firewall/nat",
      R"({"id":"p-fwd","chain":"dstnat","action":"dst-nat","protocol":"tcp","dst_port":"8080","in_interface":"wan0","to_addresses":"10.10.1.2","to_ports":"80"})"));
  EXPECT_EQ(VerdictName(net.Probe(net.wan(), "tcp", "10.20.1.1", 8080, Verdict::kAnswered).exit), "answered");
  EXPECT_OK(net.Call("POST", "/api/firewall/filter",
                     R"({"id":"p-use","chain":"forward","action":"drop","dst_address_list":"wan hosts"})"));
  EXPECT_EQ(VerdictName(net.Probe(net.lan(), "tcp", "10.20.1.2", 80, Verdict::kAnswered).exit), "answered");
  EXPECT_OK(
      net.Call("POST", "/api/firewall/address-lists", R"({"id":"p-al","name":"wan hosts","address":"10.20.1.2"})"));
  EXPECT_NE(VerdictName(net.Probe(net.lan(), "tcp", "10.20.1.2", 80, Verdict::kNoAnswer).exit), "answered");
  // Several applies have gone by since the start, and the mark and its reason must have outlived
  // them.
  EXPECT_THAT(not_applied("bad"), StartsWith("refused by the host: "));

  // Saving the rule again asks the host again: refused, nothing changes;
  // made right, it applies.
  const std::string tables = net.Tables();
  // At the start the rule was set aside so that the others could serve, but a rule that is being
  // saved now is not: the caller gets the host's refusal as a 500, and the tables stay as they
  // were.
  Reply again =
      net.Call("POST", "/api/firewall/filter",
               R"({"id":"bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"udp"})");
  EXPECT_EQ(again.status, 500) << again.raw;
  EXPECT_THAT(again.json.value("message", ""), StartsWith("failed to apply iptables: rule bad: "));
  EXPECT_EQ(net.Tables(), tables);
  // The same id with tcp replaces the stored rule. It now passes the host, so the reason
  // disappears and the line shows up in the tables.
  EXPECT_OK(net.Call(
      "POST", "/api/firewall/filter",
      R"({"id":"bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"tcp","dst_port":"5999"})"));
  EXPECT_EQ(not_applied("bad"), "");
  EXPECT_THAT(net.Tables(), HasSubstr("id:bad"));
  if (HasFailure()) {
    ADD_FAILURE() << net.Tables() << net.RouterOutput();
  }
}

// Mangle rules stored before passthrough was carried out were written with
// passthrough false whether or not it was asked for. Such a file keeps
// meaning what it meant: the usual connection-mark then routing-mark pair
// both act on the traffic (a filter rule drops what carries the routing
// mark), and the file is written again once in its current form.
TEST_F(FirewallLab, MangleRulesOfAnOlderFileKeepPassingPacketsOn) {
  Net net;
  net.Listen(net.wan(), "tcp", 80);
  net.Listen(net.wan(), "tcp", 22);
  const std::string mangle = std::string(kFolder) + "/mangle.json";
  // The older form is a bare array of rules. The current one is an object that holds
  // format_version beside the rules, and that difference lets the daemon tell which meaning
  // "passthrough": false has.
  ASSERT_TRUE(net.router().WriteFile(
      mangle,
      R"([{"id":"m-conn","order":1,"chain":"prerouting","action":"mark-connection","new_connection_mark":"web",
           "passthrough":false,"protocol":"tcp","dst_port":"80"},
          {"id":"m-route","order":2,"chain":"prerouting","action":"mark-routing","new_routing_mark":"via-web",
           "passthrough":false,"connection_mark":"web"}])",
      0600));
  ASSERT_TRUE(net.router().WriteFile(std::string(kFolder) + "/filter.json",
                                     R"([{"id":"f-web","order":1,"chain":"forward","action":"drop",
                                          "routing_mark":"via-web"}])",
                                     0600));
  net.StartRouter();
  // For tcp/80 m-conn marks the connection "web" and the packet goes on, m-route matches that mark
  // and sets "via-web", and f-web drops it. Had the stored false been taken at its word, the
  // packet would have stopped after m-conn and the probe would have been answered. Port 22 gets no
  // mark and passes.
  EXPECT_NE(VerdictName(net.Probe(net.lan(), "tcp", "10.20.1.2", 80, Verdict::kNoAnswer).exit), "answered");
  EXPECT_EQ(VerdictName(net.Probe(net.lan(), "tcp", "10.20.1.2", 22, Verdict::kAnswered).exit), "answered");

  const std::string rewritten = net.router().ReadFile(mangle).value_or("<missing>");
  EXPECT_THAT(rewritten, HasSubstr("\"format_version\""));
  // After the rewrite the rules must not say false any more, since in the current form that would
  // make them stop the packet. The pattern allows for any number of spaces after the colon.
  EXPECT_THAT(rewritten, ::testing::Not(::testing::ContainsRegex("\"passthrough\": *false")));
  EXPECT_THAT(net.RouterOutput(), HasSubstr("Mangle rules \"m-conn\", \"m-route\" were stored before passthrough"));

  // Once only: the next start finds the current form and leaves it as it is.
  net.StopRouter();
  net.StartRouter();
  // Compared byte for byte. A second conversion, or a plain save at start, could change the text
  // even if the rules meant the same.
  EXPECT_EQ(net.router().ReadFile(mangle).value_or("<missing>"), rewritten);
  EXPECT_THAT(net.RouterOutput(), ::testing::Not(HasSubstr("were stored before passthrough")));
  // The first start acted on the converted rules; this one shows that the file it wrote brings
  // about the same drop when it is loaded.
  EXPECT_NE(VerdictName(net.Probe(net.lan(), "tcp", "10.20.1.2", 80, Verdict::kNoAnswer).exit), "answered");
  if (HasFailure()) {
    ADD_FAILURE() << net.Tables() << net.RouterOutput();
  }
}

TEST_F(FirewallLab, ConnectionsAreListedAndOneIsKilledByItsFiveTuple) {
  Net net;
  net.Listen(net.wan(), "tcp", 80);
  net.Listen(net.wan(), "udp", 53);
  net.StartRouter();

  // The connection is held open so that it stays ESTABLISHED while it is listed and then killed.
  // The udp probe beside it is a second flow between the same two hosts, which the kill must leave
  // alone.
  lab::Daemon& held = net.Background(net.lan(), {"connect", "tcp", "10.20.1.2", "80", "-timeout", "10000", "-hold"});
  ASSERT_TRUE(held.WaitForOutput("ok local=")) << held.Output();
  auto udp = net.Probe(net.lan(), "udp", "10.20.1.2", 53, Verdict::kAnswered);
  ASSERT_EQ(udp.exit, 0) << udp.output;
  auto port_of = [](const std::string& out) {
    auto at = out.find("local=10.10.1.2:");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 16));
  };
  const int tcp_port = port_of(held.Stdout());
  const int udp_port = port_of(udp.output);
  ASSERT_GT(tcp_port, 0) << held.Stdout();

  // The source port is what tells a flow from others of the same protocol, since all of them come
  // from the same lan host. A null Value means that it is not in the listing.
  auto find = [&](const Value& list, const char* proto, int sport) -> Value {
    for (const auto& c : list) {
      if (c.value("protocol", "") == proto && c.value("src_port", 0) == sport) {
        return c;
      }
    }
    return Value();
  };
  // Waits for the listing to show (or no longer show) a flow.
  auto wait_for = [&](const char* proto, int sport, bool present) {
    // The polls write into c and the last result is returned, also when the ten seconds ran out.
    // The caller therefore has to check for null itself.
    Value c;
    testutil::Eventually(
        [&] {
          c = find(net.Call("GET", "/api/firewall/connections").json, proto, sport);
          // True when the wait is over: for present = true once a flow was found, and for present
          // = false once none was.
          return c.is_null() != present;
        },
        std::chrono::seconds(10));
    return c;
  };
  // Fatal when null, because each of the field checks that follow reads from this one entry.
  Value tcp = wait_for("TCP", tcp_port, true);
  ASSERT_FALSE(tcp.is_null());
  EXPECT_EQ(tcp.value("id", ""), "TCP-10.10.1.2:" + std::to_string(tcp_port) + "-10.20.1.2:80");
  EXPECT_EQ(tcp.value("src_address", ""), "10.10.1.2");
  EXPECT_EQ(tcp.value("dst_address", ""), "10.20.1.2");
  EXPECT_EQ(tcp.value("dst_port", 0), 80);
  EXPECT_EQ(tcp.value("reply_src_address", ""), "10.20.1.2");
  EXPECT_EQ(tcp.value("reply_src_port", 0), 80);
  EXPECT_EQ(tcp.value("reply_dst_address", ""), "10.20.1.1");  // masqueraded
  EXPECT_EQ(tcp.value("tcp_state", ""), "ESTABLISHED");
  EXPECT_GT(tcp.value("timeout", 0), 0);
  EXPECT_EQ(tcp.value("assured", false), true);
  EXPECT_FALSE(tcp.contains("bytes"));
  Value udp_flow = wait_for("UDP", udp_port, true);
  ASSERT_FALSE(udp_flow.is_null());
  // A udp flow has no TCP state, and the field then holds the protocol's name and not an empty
  // text.
  EXPECT_EQ(udp_flow.value("tcp_state", ""), "UDP");
  EXPECT_EQ(udp_flow.value("dst_port", 0), 53);

  // The source port is put in at run time, since the probe's system picked it. With both addresses
  // and both ports given, the request fits just the held connection.
  EXPECT_OK(net.Call(
      "POST", "/api/firewall/connections/kill",
      core::Sprintf(R"({"protocol":"tcp","src":"10.10.1.2","sport":%d,"dst":"10.20.1.2","dport":80})", tcp_port)));
  EXPECT_TRUE(wait_for("TCP", tcp_port, false).is_null());
  // The other flow between the same hosts must still be there, which also means that the kill did
  // not simply empty the whole connection table.
  EXPECT_FALSE(find(net.Call("GET", "/api/firewall/connections").json, "UDP", udp_port).is_null());
  Reply summary = net.Call("GET", "/api/firewall/summary");
  EXPECT_GE(summary.json.value("active_connections", 0), 1) << summary.raw;
}

TEST_F(FirewallLab, StartUpWritesAppliesAndKeepsADamagedFileAside) {
  // Follows the settings folder through a first start with no files, a change by hand on the host,
  // and a restart on a file that cannot be read.
  Net net;
  net.StartRouter();
  // The defaults are written and applied.
  auto filter = core::json::Parse(net.router().ReadFile(std::string(kFolder) + "/filter.json").value_or(""));
  ASSERT_TRUE(filter.has_value());
  // These two rules are the daemon's own defaults, as no file was there before; the same number is
  // expected again at the end, once the damaged file has been put aside.
  EXPECT_EQ(filter->size(), 2U);
  EXPECT_EQ(net.router().ReadFile(std::string(kFolder) + "/mangle.json"),
            "{\n  \"format_version\": 2,\n  \"rules\": []\n}");
  EXPECT_EQ(net.router().ReadFile(std::string(kFolder) + "/address_lists.json"), "[]");
  // Rules may tell a lot about a network, so the files are readable by their owner only, while the
  // folder itself can be listed.
  auto modes = net.router().Exec(
      {"stat", "-c", "%a %n", kFolder, std::string(kFolder) + "/filter.json", std::string(kFolder) + "/nat.json"});
  EXPECT_EQ(modes.output,
            std::string("755 ") + kFolder + "\n600 " + kFolder + "/filter.json\n600 " + kFolder + "/nat.json\n");
  std::string tables = net.Tables();
  // The id is taken from the file just read, which ties the two together: the rule that was stored
  // is the one the host holds. The masquerade's id is only known by its form, hence the pattern in
  // the next check.
  EXPECT_THAT(tables, HasSubstr("-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment \"id:" +
                                (*filter)[0].value("id", "") + "\" -j ACCEPT"));
  EXPECT_THAT(tables,
              ::testing::ContainsRegex("-A POSTROUTING -o wan0 -m comment --comment \"id:nat-[0-9]+\" -j MASQUERADE"));

  // A clamp added by hand is gone after the first change.
  ASSERT_TRUE(net.router()
                  .Exec({"iptables", "-t", "mangle", "-A", "FORWARD", "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN",
                         "-j", "TCPMSS", "--clamp-mss-to-pmtu"})
                  .Ok());
  // Proves that the line added by hand is really there. Without this, its absence later would say
  // nothing.
  ASSERT_THAT(net.Tables(), HasSubstr("TCPMSS"));
  // The change concerns the filter, yet the clamp in the mangle table has to go as well: an apply
  // puts the daemon's own content into that table and does not add to what it finds.
  EXPECT_OK(
      net.Call("POST", "/api/firewall/filter", R"({"id":"s-1","chain":"input","action":"accept","protocol":"icmp"})"));
  EXPECT_THAT(net.Tables(), ::testing::Not(HasSubstr("TCPMSS")));

  // A filter.json that does not decode is kept aside; the defaults serve.
  net.StopRouter();
  ASSERT_TRUE(net.router().WriteFile(std::string(kFolder) + "/filter.json", "[{\"id\": broken", 0600));
  net.StartRouter();
  // The name ends in a part chosen by the daemon, so the shell's wildcard finds it. The content
  // must be the damaged text, unchanged, so that it can still be repaired by hand.
  auto aside = net.router().Exec({"sh", "-c", std::string("cat ") + kFolder + "/filter.json.bad-*"});
  EXPECT_EQ(aside.output, "[{\"id\": broken");
  Reply listed = net.Call("GET", "/api/firewall/filter");
  // Back to the two defaults. The rule s-1 was stored only in the file that was overwritten, so it
  // must be gone from the listing and from the host.
  ASSERT_EQ(listed.json.size(), 2U) << listed.raw;
  EXPECT_EQ(listed.json[0].value("comment", ""), "defconf: accept established,related");
  EXPECT_THAT(net.Tables(), ::testing::Not(HasSubstr("id:s-1")));
}

// The packets and bytes of the line whose comment is "<kind>:<id>" in a
// counted save listing, "" when there is no such line.
std::string LineCounter(const std::string& listing, const std::string& comment) {
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    end = end == std::string::npos ? listing.size() : end;
    const std::string line = listing.substr(pos, end - pos);
    pos = end + 1;
    // In a counted listing a rule line starts with its "[packets:bytes]", which sets it apart from
    // chain and comment lines. The quotes around the wanted comment are part of the search, so
    // "id:l-drop" finds neither "log:l-drop" nor a longer id.
    if (line.starts_with('[') && line.find("--comment \"" + comment + "\"") != std::string::npos) {
      // For "[3:180] -A INPUT" the bracket closes at index 6, so five characters from index 1 are
      // taken: "3:180".
      return line.substr(1, line.find(']') - 1);
    }
  }
  return "";
}

// A logged rule logs on a line of its own, with the rule's matches, before
// the rule acts. (The kernel writes netfilter log lines of other network
// namespaces nowhere unless a host-wide switch is on, which a test leaves
// alone: the LOG line's counter shows what it logged.) An address a rule
// adds to a list for a time leaves it when the time runs out, and a rule
// on that list changes its verdict then.
TEST_F(FirewallLab, LoggedRulesLogWhatTheyMatchAndTimedListEntriesExpire) {
  Net net;
  net.Listen(net.router(), "tcp", 2222);
  net.StartRouter();
  // The rule is limited to the lan host's address, so the same port can be probed from the wan
  // host to see that neither the drop nor its log line reaches further than the rule's matches.
  EXPECT_OK(net.Call(
      "POST", "/api/firewall/filter",
      R"({"id":"l-drop","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","src_address":"10.10.1.2","log":true,"log_prefix":"LANSSH"})"));
  EXPECT_THAT(net.Tables(), HasSubstr("--comment \"log:l-drop\" -j LOG --log-prefix \"LANSSH: \""));
  EXPECT_NE(VerdictName(net.Probe(net.lan(), "tcp", "10.10.1.1", 2222, Verdict::kNoAnswer).exit), "answered");
  EXPECT_EQ(VerdictName(net.Probe(net.wan(), "tcp", "10.20.1.1", 2222, Verdict::kAnswered).exit), "answered");
  {
    // Taken with -c, which the Tables helper does not ask for: the counters in front of the rule
    // lines are what is compared here.
    auto save = net.router().Exec({"iptables-save", "-c", "-t", "filter"});
    ASSERT_TRUE(save.Ok()) << save.Describe();
    const std::string logged = LineCounter(save.output, "log:l-drop");
    const std::string dropped = LineCounter(save.output, "id:l-drop");
    EXPECT_NE(logged, "") << save.output;
    EXPECT_NE(logged.substr(0, 2), "0:") << "nothing logged: " << save.output;
    // LOG lets a packet go on to the next line, so the log line and the drop line must have
    // counted the same packets and bytes. A log line with fewer matches than its rule would have
    // counted more.
    EXPECT_EQ(logged, dropped) << "every dropped packet logged first: " << save.output;
    // The rule's own counter is its action line's, not twice that.
    auto listing = net.Call("GET", "/api/firewall/filter");
    ASSERT_EQ(listing.status, 200) << listing.raw;
    const std::string packets = dropped.substr(0, dropped.find(':'));
    // The loop below checks nothing if the rule is not listed, so its presence is checked first.
    EXPECT_THAT(listing.raw, HasSubstr(R"("id":"l-drop")"));
    for (const Value& r : listing.json) {
      if (r.value("id", "") == "l-drop") {
        // Two lines on the host belong to this one rule. If three packets were dropped, the API
        // has to say 3 and not the 6 that adding up both lines would give.
        EXPECT_EQ(std::to_string(r.value("packets", std::uint64_t{0})), packets) << listing.raw;
      }
    }
  }
  // Port 2222 must be open to the lan host again, or the first probe of the second half would fail
  // because of this rule.
  EXPECT_OK(net.Call("DELETE", "/api/firewall/filter/l-drop"));

  // A ping puts its sender on a list for 4 seconds; the list drops its
  // members' connections.
  EXPECT_OK(net.Call(
      "POST", "/api/firewall/filter",
      R"({"id":"l-add","chain":"input","action":"add-src-to-address-list","protocol":"icmp","address_list":"pingers","address_list_timeout":"4s"})"));
  EXPECT_OK(net.Call(
      "POST", "/api/firewall/filter",
      R"({"id":"l-use","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","src_address_list":"pingers"})"));
  // The "4s" of the request reaches the host as plain seconds, and the list "pingers" as the set
  // nv_pingers. The --exist option renews the time of an address that is already in the set.
  EXPECT_THAT(net.Tables(), HasSubstr("-j SET --add-set nv_pingers src --exist --timeout 4"));
  // Nobody has sent a ping yet, so the list is empty and the drop rule matches nothing.
  EXPECT_EQ(VerdictName(net.Probe(net.lan(), "tcp", "10.10.1.1", 2222, Verdict::kAnswered).exit), "answered");
  // The ping is answered although the rule matched it: adding the sender to a list does not decide
  // what happens to the packet.
  ASSERT_TRUE(net.Ping(net.lan(), "10.10.1.1", true));
  // Returns the set's listing from "Members:" on, so that a search for an address looks at the
  // entries and not at the header. Without that word the whole output is returned, which then
  // shows up in the failure text.
  auto members = [&] {
    auto r = net.router().Exec({"ipset", "list", "nv_pingers"});
    return r.output.substr(r.output.find("Members:") == std::string::npos ? 0 : r.output.find("Members:"));
  };
  EXPECT_THAT(members(), HasSubstr("10.10.1.2 timeout "));
  // Must come soon after the ping, while the four seconds still run; the probe itself waits only
  // 1.5 seconds.
  EXPECT_NE(VerdictName(net.Probe(net.lan(), "tcp", "10.10.1.1", 2222, Verdict::kNoAnswer).exit), "answered");
  // The limit is far above the four seconds so that a slow machine does not fail the test. What is
  // checked is that the address goes away by itself, as nothing in between removes it.
  EXPECT_TRUE(
      testutil::Eventually([&] { return members().find("10.10.1.2") == std::string::npos; }, std::chrono::seconds(60)))
      << members();
  EXPECT_EQ(VerdictName(net.Probe(net.lan(), "tcp", "10.10.1.1", 2222, Verdict::kAnswered).exit), "answered");
  if (HasFailure()) {
    ADD_FAILURE() << net.Tables() << net.Sets() << net.RouterOutput();
  }
}

// Every compiled condition, with real packets: the line the host holds has
// the condition's words, and the verdict changes only for the packets that
// meet it. The router's lan0 is the port of a bridge carrying its LAN
// address, for the bridge-port conditions; a second lan host (10.10.1.3)
// sits behind its port lan1.
TEST_F(FirewallLab, ConditionsChangeTheVerdictOnlyForThePacketsThatMeetThem) {
  // Builds a bridge in the router, shows that traffic flows without a rule, and then runs a table
  // in which each row adds rules, checks their words in the host's listing, sends traffic and
  // removes the rules again. Most rows send both a packet that meets the condition and one that
  // does not, so a rule that matched too much would be found as well as one that matched nothing.
  Net net;
  Sandbox lan2{"fwk"};
  {
    auto r = net.router().Link("lan1", lan2, "eth0");
    ASSERT_TRUE(r.Ok()) << r.Describe();
    r = lan2.Exec({"ip", "addr", "add", "10.10.1.3/24", "dev", "eth0"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{"ip", "addr", "del", "10.10.1.1/24", "dev", "lan0"},
                                             {"ip", "link", "add", "br0", "type", "bridge"},
                                             {"ip", "link", "set", "lan0", "master", "br0"},
                                             {"ip", "link", "set", "lan1", "master", "br0"},
                                             {"ip", "addr", "add", "10.10.1.1/24", "dev", "br0"},
                                             {"ip", "link", "set", "br0", "up"},
                                             {"sysctl", "-qw", "net.bridge.bridge-nf-call-iptables=1"}}) {
    auto r = net.router().Exec(argv);
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }
  net.Listen(net.wan(), "tcp", 80);
  net.Listen(net.lan(), "tcp", 80);
  net.Listen(net.router(), "tcp", 2222);
  // This router assigns no connection-tracking helper itself (the kernel
  // assigns none by default either); the lab assigns the TFTP helper to
  // requests to port 69 in the raw table, which the daemon leaves alone.
  lab::Daemon tftp(net.wan(), lab::DaemonOptions{.args = {TFTP_PEER, "serve"}, .binary = kPython});
  ASSERT_TRUE(tftp.WaitForOutput("serving")) << tftp.Output();
  {
    // Done before the daemon starts, and it has to last through each apply of the rows below,
    // which works only because those leave the raw table as it is.
    auto r = net.router().Exec(
        {"iptables", "-t", "raw", "-A", "PREROUTING", "-p", "udp", "--dport", "69", "-j", "CT", "--helper", "tftp"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }
  net.StartRouter();
  {
    // Without a rule the answer comes, and the bridge carries pings.
    auto r = net.lan().Exec({kPython, TFTP_PEER, "read", "10.20.1.2", "69", "10"});
    // The control for the rows further down: a read or a ping that fails later then fails because
    // of the row's rule and not because the server or the bridge never worked.
    ASSERT_TRUE(r.Ok()) << r.Describe();
    ASSERT_TRUE(net.Ping(net.lan(), "10.10.1.3", true));
  }
  auto mac = [](Sandbox& box) {
    std::string m = box.ReadFile("/sys/class/net/eth0/address").value_or("");
    // Removes the newline at the end of the sysfs file. If the file could not be read,
    // find_last_not_of gives npos, npos + 1 is 0 and the text stays empty, which the check of the
    // length then catches.
    m.erase(m.find_last_not_of(" \n") + 1);
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
    return m;
  };
  const std::string lan_mac = mac(net.lan());
  // Six pairs of hex digits and five colons make 17 characters. A shorter text would turn the row
  // on the MAC into a test of bad input.
  ASSERT_EQ(lan_mac.size(), 17U);
  std::string lan_mac_lower = lan_mac;  // as iptables-save prints it
  std::transform(lan_mac_lower.begin(), lan_mac_lower.end(), lan_mac_lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Time-of-day windows (UTC) that hold now, and that do not.
  // Now and then in UTC, the time zone of the time match.
  auto utc = [](std::time_t seconds_from_now, bool weekday_only) {
    std::time_t t = std::time(nullptr) + seconds_from_now;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof(text), weekday_only ? "%a" : "%H:%M:%S", &tm);
    return std::string(text);
  };
  auto clock = [&](int hours_from_now) { return utc(hours_from_now * 3600, false); };
  auto weekday = [&](int days_from_now) { return utc(days_from_now * 86400, true); };
  // An hour to each side keeps the window open for as long as the test runs. Near midnight it
  // wraps: at 23:30 it is 22:30:00-00:30:00, and the time match takes a start later than its end
  // as a window that runs past midnight.
  const std::string now_window = clock(-1) + "-" + clock(1);
  // Starts two hours ahead, so it cannot open while the rows are still running.
  const std::string later_window = clock(2) + "-" + clock(3);

  const auto lan = &Net::lan;
  const auto wan = &Net::wan;
  // One piece of traffic, whose kind decides how the other fields are read. The lambdas below fill
  // it in for each kind, so that the rows need not spell out all eight fields.
  struct Traffic {
    // kHeld: a TCP connection kept open for the rest of the row; kCommand:
    // options is a command, answered when it exits 0; kCall: options is an
    // API request (method, path, body) between packets, which must succeed.
    enum Kind { kTCP, kPing, kHeld, kCommand, kCall } kind;
    // Set for kCall as well, though it is not used there: such a request goes to the daemon's API
    // and not out of a sandbox.
    Sandbox& (Net::*from)();
    std::string host;
    int port;                          // tcp
    std::vector<std::string> options;  // ping's, or the probe's
    int sent;                          // pings sent (tcp: one connection)
    // The two bounds are equal where the number of replies is certain and apart for a random
    // share. For the kinds that are no ping, 1 stands for answered and 0 for not answered.
    int answered;                      // at least
    int answered_max;                  // and at most
  };
  // What one row adds, expects and sends. The last two members have defaults, so only rows with
  // refused requests need to give them.
  struct ConditionRow {
    std::string name;
    // Each body must hold an "id": the row's rules are removed afterwards by the path they were
    // posted to and that id.
    std::vector<Request> rules;
    std::vector<std::string> words;  // in the host's listing (iptables-save)
    std::vector<Traffic> traffic;
    // Requests refused (400) before the traffic, and what the host's
    // listing must then not hold.
    std::vector<Request> refused = {};
    std::vector<std::string> absent = {};
  };
  auto tcp = [](Sandbox& (Net::*from)(), std::string host, int port, bool answered,
                std::vector<std::string> options = {}) {
    return Traffic{Traffic::kTCP,      from, std::move(host),  port,
                   std::move(options), 1,    answered ? 1 : 0, answered ? 1 : 0};
  };
  auto held = [](Sandbox& (Net::*from)(), std::string host, int port) {
    return Traffic{Traffic::kHeld, from, std::move(host), port, {}, 1, 1, 1};
  };
  // The number of answers has to be met exactly, since the same value is used as lower and upper
  // bound.
  auto ping = [](Sandbox& (Net::*from)(), std::string host, std::vector<std::string> options, int sent, int answered) {
    return Traffic{Traffic::kPing, from, std::move(host), 0, std::move(options), sent, answered, answered};
  };
  // A statistic's share: strictly more than none and fewer than all, which
  // no fair coin misses over as many packets as these rows send.
  auto some = [](Sandbox& (Net::*from)(), std::string host, std::vector<std::string> options, int sent) {
    // With 200 pings sent this allows 1 to 199 answers, so only a rule that matches all of them,
    // or none, fails.
    return Traffic{Traffic::kPing, from, std::move(host), 0, std::move(options), sent, 1, sent - 1};
  };
  auto run = [](Sandbox& (Net::*from)(), std::vector<std::string> command, bool answered) {
    return Traffic{Traffic::kCommand, from, "", 0, std::move(command), 1, answered ? 1 : 0, answered ? 1 : 0};
  };
  // Packs method, path and body into options, in that order; the loop reads them back by index.
  // This lets a row change the settings between two packets.
  auto call = [](std::string method, std::string path, std::string body) {
    return Traffic{Traffic::kCall, &Net::router, "", 0, {std::move(method), std::move(path), std::move(body)}, 1, 1, 1};
  };
  const auto router = &Net::router;
  const std::vector<std::string> tftp_read = {kPython, TFTP_PEER, "read", "10.20.1.2", "69", "3"};
  // Some values look different at each end. DSCP 46 is 0x2e, and ping takes the whole TOS byte,
  // where it sits two bits higher: 46 * 4 = 184 = 0xb8. The ping pattern 71757a7a is the text
  // "quzz" in hex. The limit "1/m,2" is one a minute with a burst of 2, so of five pings sent in a
  // row the first two are answered and three are not. For "2,1" the host counts packets from 0,
  // hence "--every 2 --packet 0", and 20 pings get 10 answers.
  const std::vector<ConditionRow> rows = {
      {"filter: the lan host's MAC is dropped, the wan host passes",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-mac","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","src_mac_address":")" +
             lan_mac + R"("})"}},
       {"-m mac --mac-source " + lan_mac_lower},
       {tcp(lan, "10.10.1.1", 2222, false), tcp(wan, "10.20.1.1", 2222, true)}},
      {"filter: packets of 500-2000 bytes are dropped, small ones pass",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-len","chain":"forward","action":"drop","protocol":"icmp","packet_size":"500-2000"})"}},
       {"-m length --length 500:2000"},
       {ping(lan, "10.20.1.2", {"-s", "1000"}, 1, 0), ping(lan, "10.20.1.2", {"-s", "56"}, 1, 1)}},
      {"filter: a TTL below 10 is dropped, the usual 64 passes",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-ttl","chain":"input","action":"drop","protocol":"icmp","ttl":"less-than:10"})"}},
       {"-m ttl --ttl-lt 10"},
       {ping(lan, "10.10.1.1", {"-t", "5"}, 1, 0), ping(lan, "10.10.1.1", {}, 1, 1)}},
      {"filter: a time window that holds now drops",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-now","chain":"forward","action":"drop","protocol":"tcp","dst_port":"80","time":")" + now_window +
             R"("})"}},
       {"-m time --timestart " + clock(-1)},
       {tcp(lan, "10.20.1.2", 80, false)}},
      {"filter: a time window later today does not",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-later","chain":"forward","action":"drop","protocol":"tcp","dst_port":"80","time":")" +
             later_window + R"("})"}},
       {"-m time --timestart " + clock(2)},
       {tcp(lan, "10.20.1.2", 80, true)}},
      // Each ping is a ping of its own (a new ICMP id), so that the
      // defaults' accept of established traffic takes none of them.
      {"filter: a limit of 1/minute with a burst of 2 lets two of five pings through",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-lim","chain":"input","action":"accept","protocol":"icmp","limit":"1/m,2"})"},
        {"POST", "/api/firewall/filter", R"({"id":"c-rest","chain":"input","action":"drop","protocol":"icmp"})"}},
       {"-m limit --limit 1/min --limit-burst 2"},
       {ping(lan, "10.10.1.1", {}, 1, 1), ping(lan, "10.10.1.1", {}, 1, 1), ping(lan, "10.10.1.1", {}, 1, 0),
        ping(lan, "10.10.1.1", {}, 1, 0), ping(lan, "10.10.1.1", {}, 1, 0)}},
      {"filter: the bridge port lan0 is dropped, the wan link passes",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-port","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","in_bridge_port":"lan0"})"}},
       {"-m physdev --physdev-in lan0"},
       {tcp(lan, "10.10.1.1", 2222, false), tcp(wan, "10.20.1.1", 2222, true)}},
      // Only bridged traffic leaves by a bridge port the firewall knows.
      {"filter: bridged pings out of the port lan1 are dropped, routed ones pass",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-oport","chain":"forward","action":"drop","protocol":"icmp","out_bridge_port":"lan1"})"}},
       {"--physdev-out lan1"},
       {ping(lan, "10.10.1.3", {}, 1, 0), ping(lan, "10.20.1.2", {}, 1, 1)}},
      {"nat: a port forward within its time window forwards",
       {{"POST", "/api/firewall/nat",
         R"({"id":"c-fwd","chain":"dstnat","action":"dst-nat","protocol":"tcp","dst_port":"8080","in_interface":"wan0","to_addresses":"10.10.1.2","to_ports":"80","time":")" +
             now_window + R"("})"}},
       {"-m time --timestart " + clock(-1)},
       {tcp(wan, "10.20.1.1", 8080, true)}},
      {"nat: outside its window nothing is forwarded",
       {{"POST", "/api/firewall/nat",
         R"({"id":"c-nofwd","chain":"dstnat","action":"dst-nat","protocol":"tcp","dst_port":"8080","in_interface":"wan0","to_addresses":"10.10.1.2","to_ports":"80","time":")" +
             later_window + R"("})"}},
       {"-m time --timestart " + clock(2)},
       {tcp(wan, "10.20.1.1", 8080, false)}},
      {"filter: echo requests are dropped, TCP passes",
       {{"POST", "/api/firewall/filter", R"({"id":"c-icmp","chain":"input","action":"drop","icmp_options":"8:0"})"}},
       {"--icmp-type 8/0"},
       {ping(lan, "10.10.1.1", {}, 1, 0), tcp(lan, "10.10.1.1", 2222, true)}},
      {"filter: a SYN without ACK is dropped, pings pass",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-syn","chain":"input","action":"drop","dst_port":"2222","tcp_flags":"syn,!ack"})"}},
       {"--tcp-flags SYN,ACK SYN"},
       {tcp(lan, "10.10.1.1", 2222, false), ping(lan, "10.10.1.1", {}, 1, 1)}},
      {"filter: either port 80 is dropped, pings pass",
       {{"POST", "/api/firewall/filter", R"({"id":"c-any","chain":"forward","action":"drop","any_port":"80"})"}},
       {"--ports 80"},
       {tcp(lan, "10.20.1.2", 80, false), ping(lan, "10.20.1.2", {}, 1, 1)}},
      {"filter: pings carrying the text quzz are dropped, others pass",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-text","chain":"input","action":"drop","protocol":"icmp","content":"quzz"})"}},
       {"--string \"quzz\""},
       {ping(lan, "10.10.1.1", {"-p", "71757a7a"}, 1, 0), ping(lan, "10.10.1.1", {}, 1, 1)}},
      {"filter: DSCP 46 is dropped, unmarked pings pass",
       {{"POST", "/api/firewall/filter", R"({"id":"c-dscp","chain":"input","action":"drop","dscp":"46"})"}},
       {"--dscp 0x2e"},
       {ping(lan, "10.10.1.1", {"-Q", "0xb8"}, 1, 0), ping(lan, "10.10.1.1", {}, 1, 1)}},
      {"filter: TOS min-delay is dropped, normal service passes",
       {{"POST", "/api/firewall/filter", R"({"id":"c-tos","chain":"input","action":"drop","tos":"min-delay"})"}},
       {"--tos 0x10/0x1e"},
       {ping(lan, "10.10.1.1", {"-Q", "0x10"}, 1, 0), ping(lan, "10.10.1.1", {}, 1, 1)}},
      {"filter: a per-destination limit of one a minute lets one of two pings through",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-dlim","chain":"input","action":"accept","protocol":"icmp","dst_limit":"1/m,1"})"},
        {"POST", "/api/firewall/filter", R"({"id":"c-drest","chain":"input","action":"drop","protocol":"icmp"})"}},
       {"--hashlimit-upto 1/min"},
       {ping(lan, "10.10.1.1", {}, 1, 1), ping(lan, "10.10.1.1", {}, 1, 0)}},
      {"filter: a drop on today's weekday drops",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-today","chain":"forward","action":"drop","protocol":"tcp","dst_port":"80","days":")" + weekday(0) +
             R"("})"}},
       {"--weekdays " + weekday(0)},
       {tcp(lan, "10.20.1.2", 80, false)}},
      {"filter: a drop on tomorrow's weekday does not",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-tomorrow","chain":"forward","action":"drop","protocol":"tcp","dst_port":"80","days":")" +
             weekday(1) + R"("})"}},
       {"--weekdays " + weekday(1)},
       {tcp(lan, "10.20.1.2", 80, true)}},
      {"filter: a drop of IPsec traffic leaves plain traffic alone",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-ipsec","chain":"input","action":"drop","dst_port":"2222","ipsec_policy":"in:ipsec"})"}},
       {"--pol ipsec"},
       {tcp(lan, "10.10.1.1", 2222, true)}},
      {"filter: forwarded port-forward connections are dropped, plain ones pass",
       {{"POST", "/api/firewall/nat",
         R"({"id":"c-pf","chain":"dstnat","action":"dst-nat","protocol":"tcp","dst_port":"8080","in_interface":"wan0","to_addresses":"10.10.1.2","to_ports":"80"})"},
        {"POST", "/api/firewall/filter",
         R"({"id":"c-natst","chain":"forward","action":"drop","connection_nat_state":["dstnat"]})"}},
       {"--ctstate DNAT"},
       {tcp(wan, "10.20.1.1", 8080, false), tcp(lan, "10.20.1.2", 80, true)}},
      {"mangle: packets with a TTL below 10 are marked, and the mark is dropped",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-mark","chain":"prerouting","action":"mark-packet","new_packet_mark":"7","protocol":"icmp","ttl":"less-than:10"})"},
        {"POST", "/api/firewall/filter", R"({"id":"c-marked","chain":"input","action":"drop","packet_mark":"7"})"}},
       {"-m ttl --ttl-lt 10", "-m mark --mark 0x7"},
       {ping(lan, "10.10.1.1", {"-t", "5"}, 1, 0), ping(lan, "10.10.1.1", {}, 1, 1)}},
      // The statistic and byte-count rows drop in mangle, before the
      // filter defaults accept the echo requests of an established ping.
      // The TFTP server answers from a port of its own: only the helper's
      // expectation relates that answer to the request.
      {"mangle: the answer a TFTP helper expected is dropped, other traffic passes",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-helper","chain":"prerouting","action":"drop","connection_type":"tftp"})"}},
       {"-m helper --helper "},
       {run(lan, tftp_read, false), tcp(lan, "10.20.1.2", 80, true)}},
      {"mangle: every 2nd of 20 pings is dropped, TCP passes",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-nth","chain":"prerouting","action":"drop","protocol":"icmp","nth":"2,1"})"}},
       {"-m statistic --mode nth --every 2 --packet 0"},
       {ping(lan, "10.10.1.1", {"-i", "0.05"}, 20, 10), tcp(lan, "10.10.1.1", 2222, true)}},
      {"mangle: a random 50% drops some of 200 pings and not all",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-rnd","chain":"prerouting","action":"drop","protocol":"icmp","random":"50"})"}},
       {"-m statistic --mode random --probability 0.5"},
       {some(lan, "10.10.1.1", {"-i", "0.01"}, 200), tcp(lan, "10.10.1.1", 2222, true)}},
      // 500-byte echo requests and replies: 2000 bytes after two answers.
      {"mangle: a ping is dropped once its connection carried 2000 bytes",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-bytes","chain":"prerouting","action":"drop","protocol":"icmp","connection_bytes":"2000-"})"}},
       {"-m connbytes --connbytes 2000 "},
       {ping(lan, "10.10.1.1", {"-i", "0.2", "-s", "472"}, 5, 2)}},
      {"filter: a SYN announcing an MSS of 1000-1200 is dropped, the usual 1460 passes",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-mss","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","tcp_mss":"1000-1200"})"}},
       {"-m tcpmss --mss 1000:1200"},
       {tcp(lan, "10.10.1.1", 2222, false, {"-mss", "1100"}), tcp(lan, "10.10.1.1", 2222, true)}},
      {"mangle: a second connection from one address is dropped, another address passes",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-conns","chain":"prerouting","action":"drop","protocol":"tcp","dst_port":"2222","connection_limit":"1,32"})"}},
       {"-m connlimit --connlimit-above 1 --connlimit-mask 32"},
       {held(lan, "10.10.1.1", 2222), tcp(lan, "10.10.1.1", 2222, false), tcp(wan, "10.20.1.1", 2222, true)}},
      // Echo requests only: the answer to a forwarded ping comes back to
      // the router's masquerading address, a local one.
      {"mangle: pings to a local address are dropped, forwarded ones pass",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-dtype","chain":"prerouting","action":"drop","icmp_options":"8","dst_address_type":"local"})"}},
       {"-m addrtype --dst-type LOCAL"},
       {ping(lan, "10.10.1.1", {}, 1, 0), ping(lan, "10.20.1.2", {}, 1, 1)}},
      // The router's ping of its own address comes in over loopback.
      {"mangle: pings from a local address are dropped, the lan host's pass",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-stype","chain":"prerouting","action":"drop","protocol":"icmp","src_address_type":"local"})"}},
       {"-m addrtype --src-type LOCAL"},
       {ping(router, "10.10.1.1", {}, 1, 0), ping(lan, "10.10.1.1", {}, 1, 1)}},
      // With connection tracking on, the kernel reassembles fragments
      // before any table sees them: a rule for fragments would be loaded
      // and meet none, one for whole packets meet them all. Both are
      // refused, and a 3000-byte ping passes as before.
      {"mangle: a fragment match is refused, the reassembled ping passes",
       {},
       {},
       {ping(lan, "10.10.1.1", {"-s", "3000"}, 1, 1), ping(lan, "10.10.1.1", {}, 1, 1)},
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-frag","chain":"prerouting","action":"drop","protocol":"icmp","ip_fragment":"yes"})"},
        {"POST", "/api/firewall/mangle",
         R"({"id":"c-whole","chain":"prerouting","action":"drop","protocol":"icmp","ip_fragment":"no"})"}},
       {" -f ", "id:c-frag", "id:c-whole"}},
      // A NUL once ended the address for the host: the rule went in as a
      // bare match of the address, without its port and its drop.
      {"filter: a NUL in an address is refused, the traffic it named passes",
       {},
       {},
       {tcp(lan, "10.20.1.2", 80, true), tcp(wan, "10.20.1.1", 8080, false)},
       {{"POST", "/api/firewall/filter",
         "{\"id\":\"c-nul\",\"chain\":\"forward\",\"action\":\"drop\",\"dst_address\":\"10.20.1.2\\u0000\","
         "\"protocol\":\"tcp\",\"dst_port\":\"80\"}"},
        {"POST", "/api/firewall/filter",
         "{\"id\":\"c-nul2\",\"chain\":\"forward\",\"action\":\"drop\",\"dst_address\":\"10.20.1.2\\u0000junk\"}"},
        {"POST", "/api/firewall/nat",
         "{\"id\":\"c-nul3\",\"chain\":\"dstnat\",\"action\":\"dst-nat\",\"protocol\":\"tcp\",\"dst_port\":\"8080\","
         "\"to_addresses\":\"10.10.1.2\\u0000\",\"to_ports\":\"80\"}"}},
       {"id:c-nul", "10.20.1.2/32"}},
      // Interface lists: a negated role of one interface leaves it out;
      // words for all, no or dynamic interfaces are refused.
      {"filter: every interface but the WAN one is dropped, the wan host passes",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-notwan","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","in_interface_list":"!WAN"})"}},
       {"-A INPUT ! -i wan0 -p tcp -m tcp --dport 2222 -m comment --comment \"id:c-notwan\" -j DROP"},
       {tcp(lan, "10.10.1.1", 2222, false), tcp(wan, "10.20.1.1", 2222, true)},
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-all","chain":"forward","action":"drop","in_interface_list":"all"})"},
        {"POST", "/api/firewall/filter",
         R"({"id":"c-none","chain":"forward","action":"drop","out_interface_list":"none"})"},
        {"POST", "/api/firewall/filter",
         R"({"id":"c-dyn","chain":"forward","action":"drop","in_interface_list":"dynamic"})"}},
       {"id:c-all", "id:c-none", "id:c-dyn"}},
      // A DSCP change needs its value; with one it marks what the filter
      // then drops.
      {"mangle: pings get DSCP 46 and are dropped for it, TCP passes; no value is refused",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-setdscp","chain":"prerouting","action":"change-dscp","new_dscp":46,"protocol":"icmp"})"},
        {"POST", "/api/firewall/filter", R"({"id":"c-dscpdrop","chain":"input","action":"drop","dscp":"46"})"}},
       {"-j DSCP --set-dscp 0x2e"},
       {ping(lan, "10.10.1.1", {}, 1, 0), tcp(lan, "10.10.1.1", 2222, true)},
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-nodscp","chain":"prerouting","action":"change-dscp","protocol":"tcp"})"}},
       {"--set-dscp 0x00"}},
      // Without passthrough a marked packet stops: the next mark rule does
      // not remark it, and the drop on that mark meets nothing.
      {"mangle: a mark without passthrough stops, so the later mark and its drop miss the ping",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-stop","chain":"prerouting","action":"mark-packet","new_packet_mark":"7","protocol":"icmp","passthrough":false})"},
        {"POST", "/api/firewall/mangle",
         R"({"id":"c-next","chain":"prerouting","action":"mark-packet","new_packet_mark":"8","protocol":"icmp","passthrough":true})"},
        {"POST", "/api/firewall/filter", R"({"id":"c-on8","chain":"input","action":"drop","packet_mark":"8"})"}},
       {"-j qz.stop.1", "--comment \"stop:c-stop\" -j ACCEPT"},
       {ping(lan, "10.10.1.1", {}, 1, 1), tcp(lan, "10.10.1.1", 2222, true)}},
      {"mangle: with passthrough the later mark applies and the ping is dropped",
       {{"POST", "/api/firewall/mangle",
         R"({"id":"c-go","chain":"prerouting","action":"mark-packet","new_packet_mark":"7","protocol":"icmp","passthrough":true})"},
        {"POST", "/api/firewall/mangle",
         R"({"id":"c-then","chain":"prerouting","action":"mark-packet","new_packet_mark":"8","protocol":"icmp","passthrough":true})"},
        {"POST", "/api/firewall/filter", R"({"id":"c-on8b","chain":"input","action":"drop","packet_mark":"8"})"}},
       {"-m mark --mark 0x8"},
       {ping(lan, "10.10.1.1", {}, 1, 0), tcp(lan, "10.10.1.1", 2222, true)}},
      // An address a rule put on a list stays there, with its time, when
      // the administrator saves an address of the same list.
      {"filter: a pinger on a list stays on it when the list's stored entries change",
       {{"POST", "/api/firewall/filter",
         R"({"id":"c-addl","chain":"input","action":"add-src-to-address-list","protocol":"icmp","address_list":"pingers","address_list_timeout":"10m"})"},
        {"POST", "/api/firewall/filter",
         R"({"id":"c-usel","chain":"input","action":"drop","protocol":"tcp","dst_port":"2222","src_address_list":"pingers"})"}},
       {"-j SET --add-set nv_pingers src --exist --timeout 600"},
       {tcp(lan, "10.10.1.1", 2222, true), ping(lan, "10.10.1.1", {}, 1, 1), tcp(lan, "10.10.1.1", 2222, false),
        call("POST", "/api/firewall/address-lists", R"({"id":"c-stored","name":"pingers","address":"192.0.2.1"})"),
        tcp(lan, "10.10.1.1", 2222, false), tcp(wan, "10.20.1.1", 2222, true),
        call("DELETE", "/api/firewall/address-lists/c-stored", ""), tcp(lan, "10.10.1.1", 2222, false)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rules go in one by one and in the row's order, which matters where an accept with a
    // limit has to stand before the drop that takes the rest.
    for (const auto& r : row.rules) {
      EXPECT_OK(net.Call(r.method, r.path, r.body)) << r.body;
    }
    // Sent while the row's own rules are in force and before the listing is taken, so that the
    // search for absent words would find a refused rule that got in after all.
    for (const auto& r : row.refused) {
      Reply reply = net.Call(r.method, r.path, r.body);
      EXPECT_EQ(reply.status, 400) << r.body << ": " << reply.raw;
    }
    // Taken once, before the traffic: words and absent words are searched in the same state of the
    // host.
    const std::string tables = net.Tables();
    for (const auto& w : row.words) {
      EXPECT_THAT(tables, HasSubstr(w));
    }
    for (const auto& w : row.absent) {
      EXPECT_THAT(tables, ::testing::Not(HasSubstr(w)));
    }
    // Borrowed pointers: the Net owns these processes, and they are only remembered here so that
    // they can be stopped at the end of the row.
    std::vector<lab::Daemon*> holding;
    // The order is part of the test. In the row with the list "pingers" the first connection has
    // to come before the ping that puts the sender on the list, and the later ones after it.
    for (const auto& t : row.traffic) {
      Sandbox& from = (net.*(t.from))();
      if (t.kind == Traffic::kHeld) {
        lab::Daemon& d =
            net.Background(from, {"connect", "tcp", t.host, std::to_string(t.port), "-timeout", "10000", "-hold"});
        // The connection must be up before the next item starts, or the following connection from
        // the same address might be counted as the first one and be let through.
        EXPECT_TRUE(d.WaitForOutput("ok local=")) << d.Output();
        holding.push_back(&d);
        continue;
      }
      if (t.kind == Traffic::kCommand) {
        auto r = from.Exec(t.options);
        // Turns the command's exit code into the 1 or 0 used for answered; any exit but 0 counts
        // as not answered.
        EXPECT_EQ(r.exit == 0 ? 1 : 0, t.answered) << ::testing::PrintToString(t.options) << " " << r.output;
        continue;
      }
      if (t.kind == Traffic::kCall) {
        EXPECT_OK(net.Call(t.options[0], t.options[1], t.options[2])) << t.options[1];
        continue;
      }
      if (t.kind == Traffic::kTCP) {
        // Not answered: dropped, or (nothing forwarded) not taken.
        const Verdict want = t.answered == 1 ? Verdict::kAnswered : Verdict::kNoAnswer;
        // Builds the probe's command itself where the other tests use Net::Probe, because a row
        // may add options of its own, such as "-mss" to announce another segment size.
        std::vector<std::string> argv = {LAB_PROBE,
                                         "connect",
                                         "tcp",
                                         t.host,
                                         std::to_string(t.port),
                                         "-timeout",
                                         want == Verdict::kNoAnswer ? "1500" : "10000"};
        argv.insert(argv.end(), t.options.begin(), t.options.end());
        auto r = from.Exec(argv);
        if (want == Verdict::kAnswered) {
          EXPECT_EQ(VerdictName(r.exit), "answered") << ::testing::PrintToString(argv) << " " << r.output;
        } else {
          // A refusal counts too. When a port forward is outside its time window, the connection
          // to port 8080 reaches the router itself, which has no listener there and may answer
          // with a reset where a dropped packet would get no answer at all.
          EXPECT_NE(VerdictName(r.exit), "answered") << ::testing::PrintToString(argv) << " " << r.output;
        }
        continue;
      }
      // Waits up to 5 seconds when at least one reply is due and 2 when none is. The row's options
      // come next and the host last.
      std::vector<std::string> argv = {"ping", "-n", "-c", std::to_string(t.sent), "-W", t.answered ? "5" : "2"};
      argv.insert(argv.end(), t.options.begin(), t.options.end());
      argv.push_back(t.host);
      auto r = from.Exec(argv);
      // Reads the count from the summary line: in "20 packets transmitted, 10 received" the number
      // after the comma is 10, and atoi stops at the space behind it. The exit code would not do,
      // as it cannot tell 10 answers from 19.
      const std::string sent = std::to_string(t.sent) + " packets transmitted, ";
      const auto at = r.output.find(sent);
      // Without a summary line ping did not run as asked, for instance because of a wrong option,
      // and there is no number to compare; a loss of all packets still prints one.
      ASSERT_NE(at, std::string::npos) << ::testing::PrintToString(argv) << r.output;
      const int received = std::atoi(r.output.c_str() + at + sent.size());
      EXPECT_GE(received, t.answered) << ::testing::PrintToString(argv) << r.output;
      EXPECT_LE(received, t.answered_max) << ::testing::PrintToString(argv) << r.output;
    }
    // Stopped before the connections are flushed below, so that a client still running cannot
    // bring its entry back and count against the limit of a later row.
    for (lab::Daemon* d : holding) {
      d->Stop();
    }
    // Removes what the row added, with the path of the request and the id from its body, so
    // filter, nat and mangle rules are each deleted from their own table. Entries that a row adds
    // through a call in its traffic are not covered; that row has to delete them itself, as the
    // one with c-stored does.
    for (const auto& r : row.rules) {
      const std::string id = core::json::Parse(r.body).value().value("id", "");
      EXPECT_OK(net.Call("DELETE", r.path + "/" + id));
    }
    // A rule decides a connection's first packet; the next row starts
    // without the connections (and NAT bindings) of this one.
    auto flushed = net.router().Exec({"conntrack", "-F"});
    EXPECT_TRUE(flushed.Ok()) << flushed.Describe();
  }
  // Shows the host after all rows were cleaned up, so rules other than the defaults in this
  // listing were left behind by a row.
  if (HasFailure()) {
    ADD_FAILURE() << net.Tables() << net.RouterOutput();
  }
}

}  // namespace
}  // namespace quenzo::firewall
