// The target check and the readers of ping, traceroute, dig and mtr output,
// on output as the Debian programs print it, IPv4 and IPv6.
#include "tools/parsers.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"

namespace quenzo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(TargetCheck, RefusesAnythingThatIsNoHostOrAddress) {
  struct Case {
    std::string in;
    std::string want;  // the target, or the error's text
    bool ok;
  };
  // Trimming comes before the checks, so a target of blanks counts as missing, not malformed. A
  // leading "-", "@" or "+" is refused because a program could read it as an option or, for dig, a
  // server. The check looks at characters and length, not at whether an address is real:
  // "fe80::1_x" passes, the "%" of a zone does not, and 255 characters pass where 256 fail.
  const std::vector<Case> cases = {
      {"  10.0.0.1 ", "10.0.0.1", true},
      {"router.example.net", "router.example.net", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"fe80::1_x", "fe80::1_x", true},
      {"", "target host or IP is required", false},
      {"   ", "target host or IP is required", false},
      {"-c", "invalid target host format", false},
      {"--help", "invalid target host format", false},
      {"a;b", "invalid target host format", false},
      {"a b", "invalid target host format", false},
      {"$(reboot)", "invalid target host format", false},
      {"@8.8.8.8", "invalid target host format", false},
      {"+short", "invalid target host format", false},
      {"fe80::1%eth0", "invalid target host format", false},
      {std::string(256, 'a'), "invalid target host format", false},
      {std::string(255, 'a'), std::string(255, 'a'), true},
  };
  for (const Case& c : cases) {
    auto got = SanitizeTarget(c.in);
    if (c.ok) {
      // The value may be read only once it is known to be there, so this assertion ends the test
      // instead of letting the next line read an error as a target.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.want) << c.in;
    }
  }
  // The answer is a plain yes or no with no error text. An empty name is not safe either, so a
  // caller needs no separate test for it.
  EXPECT_TRUE(IsSafeInterface("eth0"));
  EXPECT_FALSE(IsSafeInterface("eth0;reboot"));
  EXPECT_FALSE(IsSafeInterface("-x"));
  EXPECT_FALSE(IsSafeInterface(""));
}

// One transcript serves both the one-shot reader and the live events, so the two can be compared.
// Of its four probes two are answered, one stays silent and one is reported unreachable.
constexpr const char* kPingV4 =
    "PING 10.0.0.2 (10.0.0.2) 56(84) bytes of data.\n"
    "64 bytes from 10.0.0.2: icmp_seq=1 ttl=63 time=0.081 ms\n"
    "64 bytes from 10.0.0.2: icmp_seq=2 ttl=63 time=0.062 ms\n"
    "no answer yet for icmp_seq=3\n"
    "From 10.0.0.1 icmp_seq=4 Destination Host Unreachable\n"
    "\n"
    "--- 10.0.0.2 ping statistics ---\n"
    "4 packets transmitted, 2 received, +1 errors, 50% packet loss, time 3004ms\n"
    "rtt min/avg/max/mdev = 0.062/0.071/0.081/0.009 ms\n";

TEST(PingOutput, OneShotAnswer) {
  PingResponse r = ParsePingOutput(kPingV4, "10.0.0.2", 4);
  EXPECT_EQ(r.packets_sent, 4);
  EXPECT_EQ(r.packets_recv, 2);
  EXPECT_EQ(r.packet_loss_pct, 50) << "the errors count must not hide the statistics";
  // Partial means some but not all probes were answered, here 2 of 4.
  EXPECT_EQ(r.status, "partial");
  EXPECT_DOUBLE_EQ(r.min_rtt_ms, 0.062);
  EXPECT_DOUBLE_EQ(r.avg_rtt_ms, 0.071);
  EXPECT_DOUBLE_EQ(r.max_rtt_ms, 0.081);
  EXPECT_DOUBLE_EQ(r.mdev_rtt_ms, 0.009);
  // Only answers become replies: the silent probe 3 and the unreachable probe 4 leave no entry,
  // though both count as sent.
  EXPECT_THAT(r.replies, ElementsAre(PingReply{1, 64, "10.0.0.2", 63, 0.081}, PingReply{2, 64, "10.0.0.2", 63, 0.062}));

  struct Case {
    std::string stats;
    std::string status;
  };
  // The status follows from the counts: all answered is ok, none is timeout. The last case has a
  // header but no statistics, and since ping had begun it is a timeout, not an error.
  for (const Case& c :
       std::vector<Case>{{"4 packets transmitted, 4 received, 0% packet loss, time 3004ms\n", "ok"},
                         {"4 packets transmitted, 0 received, 100% packet loss, time 3004ms\n", "timeout"},
                         {"PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.\n", "timeout"}}) {
    EXPECT_EQ(ParsePingOutput(c.stats, "x", 4).status, c.status) << c.stats;
  }
}

// A ping that sent nothing (no header, no statistics, no reply) claims no
// probe: zero counters, status "error" and the reason, a name that did not
// resolve said so.
TEST(PingOutput, NothingSentIsAnErrorWithItsReason) {
  struct Case {
    std::string output;
    std::string error;
  };
  // A failed name lookup is put into plain words with ping's own line kept in brackets. Another
  // failure is passed on as ping printed it, and empty output gets a fixed sentence, so the error
  // is never blank when nothing was sent.
  const std::vector<Case> cases = {
      {"ping: nosuch.invalid: Name or service not known\n",
       "name \"nosuch.invalid\" did not resolve (ping: nosuch.invalid: Name or service not known)"},
      {"ping: nosuch.invalid: Temporary failure in name resolution\n",
       "name \"nosuch.invalid\" did not resolve (ping: nosuch.invalid: Temporary failure in name resolution)"},
      {"ping: connect: Network is unreachable\n", "ping: connect: Network is unreachable"},
      {"", "ping sent nothing and printed no reason"},
  };
  for (const Case& c : cases) {
    PingResponse r = ParsePingOutput(c.output, "nosuch.invalid", 1);
    // The count asked for is 1, yet 0 is reported, because the output shows no sign that a probe
    // left.
    EXPECT_EQ(r.packets_sent, 0) << c.output;
    EXPECT_EQ(r.packets_recv, 0) << c.output;
    // Loss stays 0 although nothing came back: 100 would claim that probes were sent and lost.
    EXPECT_EQ(r.packet_loss_pct, 0) << c.output;
    EXPECT_EQ(r.status, "error") << c.output;
    EXPECT_EQ(r.error, c.error) << c.output;
    EXPECT_TRUE(r.replies.empty());
  }
  // A ping that began (its header came) and was cut keeps its count.
  PingResponse cut = ParsePingOutput("PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.\n", "10.0.0.9", 4);
  // With the header present and the statistics missing, the count asked for, 4, stands in for the
  // number sent.
  EXPECT_EQ(cut.packets_sent, 4);
  EXPECT_EQ(cut.error, "");
}

TEST(PingOutput, IPv6Replies) {
  PingResponse r = ParsePingOutput(
      "PING 2001:db8:2::2(2001:db8:2::2) 56 data bytes\n"
      "64 bytes from 2001:db8:2::2: icmp_seq=1 ttl=63 time=0.090 ms\n"
      "64 bytes from router.example (2001:db8:2::2): icmp_seq=2 ttl=63 time=1.5 ms\n",
      "2001:db8:2::2", 2);
  // When ping prints a name and an address, both are kept in the sender text. The colons inside an
  // IPv6 address must not be taken for the one that ends it.
  EXPECT_THAT(r.replies, ElementsAre(PingReply{1, 64, "2001:db8:2::2", 63, 0.090},
                                     PingReply{2, 64, "router.example (2001:db8:2::2)", 63, 1.5}));
}

TEST(PingOutput, LiveEvents) {
  // The object keeps running counts from line to line, so one run needs its own object and its
  // lines in order.
  PingEvents ev;
  std::vector<PingStreamEvent> got;
  std::string text = kPingV4;
  std::size_t at = 0;
  // The walk relies on the text ending in a newline, as the transcript does: each step finds one
  // and goes on just behind it.
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    // The blank line gives no event, so the nine lines make eight events, and Done adds the ninth.
    if (auto e = ev.Line(std::string_view(text).substr(at, nl - at))) {
      got.push_back(*e);
    }
    at = nl + 1;
  }
  got.push_back(ev.Done());
  std::vector<std::string> types;
  for (const auto& e : got) {
    types.push_back(e.type);
  }
  EXPECT_THAT(types, ElementsAre("header", "reply", "reply", "timeout", "unreach", "raw", "stats", "stats", "done"));
  // The first reply: no loss member, its time as min, avg and max.
  EXPECT_EQ(core::json::EncodeBody(got[1]),
            R"({"type":"reply","seq":1,"bytes":64,"from":"10.0.0.2","ttl":63,"time_ms":0.081,"packets_sent":1,)"
            R"("packets_recv":1,"min_rtt_ms":0.081,"avg_rtt_ms":0.081,"max_rtt_ms":0.081,)"
            R"("raw":"64 bytes from 10.0.0.2: icmp_seq=1 ttl=63 time=0.081 ms"})"
            "\n");
  EXPECT_EQ(got[3].seq, 3);
  EXPECT_EQ(got[3].message, "Request timed out");
  // At this line three probes are known and two were answered, so the loss so far is 1 of 3, about
  // 33.3 percent. It is a running figure that the statistics line later replaces with 50.
  EXPECT_DOUBLE_EQ(got[3].packet_loss_pct, 100.0 / 3);
  EXPECT_EQ(got[4].from, "10.0.0.1");
  EXPECT_EQ(got[4].seq, 4);
  EXPECT_EQ(got[4].message, "Destination Host Unreachable");
  // Ping's own statistics line sets the totals: 4 sent and 2 received.
  EXPECT_EQ(got[6].packets_sent, 4);
  EXPECT_EQ(got[6].packets_recv, 2);
  EXPECT_EQ(got[6].packet_loss_pct, 50);
  // The deviation comes with the rtt line, which is a second stats event of its own.
  EXPECT_DOUBLE_EQ(got[7].mdev_rtt_ms, 0.009);
  EXPECT_EQ(got[8].raw, "Ping finished");
  EXPECT_EQ(got[8].packets_sent, 4);
  // The closing average is worked out from the replies themselves, 0.143 / 2 = 0.0715, and is not
  // the 0.071 that ping printed.
  EXPECT_DOUBLE_EQ(got[8].avg_rtt_ms, (0.081 + 0.062) / 2);

  PingEvents v6;
  // Both the address and the message hold colons, so the line cannot be split at the first one. It
  // also comes with no header before it, which the reader must accept.
  auto unreach = v6.Line("From 2001:db8:1::1 icmp_seq=2 Destination unreachable: Address unreachable");
  ASSERT_TRUE(unreach.has_value());
  EXPECT_EQ(unreach->type, "unreach");
  EXPECT_EQ(unreach->from, "2001:db8:1::1");
  EXPECT_EQ(unreach->message, "Destination unreachable: Address unreachable");
  EXPECT_FALSE(v6.Line("   ").has_value());
  // Nothing sent: a done event without loss or averages.
  EXPECT_EQ(core::json::EncodeBody(PingEvents().Done()), "{\"type\":\"done\",\"raw\":\"Ping finished\"}\n");
}

TEST(TracerouteOutput, Hops) {
  struct Case {
    std::string line;
    std::optional<TracerouteHop> want;
  };
  // A hop holds its number, name, address, times and status. The times stay text as printed, so a
  // "*" can stand among them in probe order. A hop with no answer at all is cut to a single "*",
  // however many probes were sent. Without a printed name the address fills both fields. A line
  // that does not start with a number, or has nothing after it, is no hop.
  const std::vector<Case> cases = {
      {" 3  * *", TracerouteHop{3, "*", "*", {"*"}, "timeout"}},
      {" 1  gw.lan (192.168.1.1)  0.412 ms  0.388 ms",
       TracerouteHop{1, "gw.lan", "192.168.1.1", {"0.412", "0.388"}, "ok"}},
      {" 2  10.0.0.2  0.081 ms  0.062 ms", TracerouteHop{2, "10.0.0.2", "10.0.0.2", {"0.081", "0.062"}, "ok"}},
      {" 2  2001:db8:2::2  0.1 ms  0.09 ms", TracerouteHop{2, "2001:db8:2::2", "2001:db8:2::2", {"0.1", "0.09"}, "ok"}},
      // One probe unanswered, the other answered: the hop answered.
      {" 4  * 10.0.0.9  1.2 ms", TracerouteHop{4, "10.0.0.9", "10.0.0.9", {"*", "1.2"}, "ok"}},
      {" 5  10.0.0.9  1.2 ms *", TracerouteHop{5, "10.0.0.9", "10.0.0.9", {"1.2", "*"}, "ok"}},
      {"traceroute to 10.0.0.2 (10.0.0.2), 15 hops max, 60 byte packets", std::nullopt},
      {"7", std::nullopt},
      {"x 10.0.0.1 1 ms", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTracerouteHop(c.line), c.want) << c.line;
  }
  TracerouteResponse r = ParseTracerouteOutput(
      "traceroute to 10.0.0.2 (10.0.0.2), 15 hops max, 60 byte packets\n 1  10.0.0.1  0.1 ms  0.1 ms\n"
      " 2  10.0.0.2  0.2 ms  0.2 ms\n",
      "10.0.0.2");
  // The header line is skipped, so only the two numbered lines count. The size is asserted first
  // because the next line indexes the second hop.
  ASSERT_EQ(r.hops.size(), 2U);
  EXPECT_EQ(r.hops[1].ip, "10.0.0.2");
  EXPECT_EQ(ParseTracerouteOutput("", "x").hops.size(), 0U);
  // No hops must be written as an empty list, not null or a missing member, so a reader of the
  // JSON can always walk it.
  EXPECT_EQ(core::json::EncodeBody(ParseTracerouteOutput("", "x")),
            "{\"target\":\"x\",\"hops\":[],\"raw_output\":\"\"}\n");
}

TEST(DigOutput, RecordsServerAndTime) {
  DNSResponse r = ParseDigOutput(
      "nas.lab.\t\t300\tIN\tA\t192.168.60.10\n"
      "t.lab.\t\t300\tIN\tTXT\t\"say   hi\" \"ok\"\n"
      "mx.lab.  60 IN MX 10 mail.lab.\n"
      ";; Query time: 23 msec\n"
      ";; SERVER: 192.168.60.1#53(192.168.60.1) (UDP)\n"
      ";; WHEN: Mon Jan 01 00:00:00 UTC 2024\n"
      ";; MSG SIZE  rcvd: 56\n",
      "nas.lab", "A", "192.168.60.1");
  // The time and the server are read from dig's ";;" lines, which never become records. Other such
  // lines, like WHEN and MSG SIZE, are passed over.
  EXPECT_EQ(r.query_time_ms, 23);
  EXPECT_EQ(r.server, "192.168.60.1#53(192.168.60.1)");
  // Fields may be parted by tabs or spaces. The data is everything after the type, joined again
  // with single spaces, so "say   hi" comes back as "say hi" and the MX data keeps its preference,
  // "10 mail.lab.".
  EXPECT_THAT(r.records, ElementsAre(DNSRecord{"nas.lab.", 300, "IN", "A", "192.168.60.10"},
                                     DNSRecord{"t.lab.", 300, "IN", "TXT", "\"say hi\" \"ok\""},
                                     DNSRecord{"mx.lab.", 60, "IN", "MX", "10 mail.lab."}));
  DNSResponse none = ParseDigOutput(";; communications error to 10.0.0.9#53: timed out\n", "x", "A", "10.0.0.9");
  EXPECT_EQ(none.server, "10.0.0.9") << "the requested server when dig names none";
  EXPECT_TRUE(none.records.empty());

  // An empty type is not an error but means A. Other types are trimmed and put in upper case
  // before they are used.
  EXPECT_EQ(*CheckRecordType(""), "A");
  EXPECT_EQ(*CheckRecordType(" mx "), "MX");
  EXPECT_EQ(*CheckRecordType("txt"), "TXT");
  EXPECT_EQ(*CheckRecordType("type65"), "TYPE65");  // a type by its number
  // A word dig does not know would be asked as A and answered as that word.
  for (const std::string& unknown :
       {std::string("ZZZ"), std::string("TYPE70000"), std::string("TYPE"), std::string("AXFR")}) {
    // TYPE70000 is past the 16-bit range of record types, TYPE has no number, and AXFR asks for a
    // whole zone instead of one record type.
    auto refused = CheckRecordType(unknown);
    ASSERT_FALSE(refused.has_value()) << unknown;
    EXPECT_THAT(refused.error().Message(), StartsWith("unknown record type \"" + unknown + "\"")) << unknown;
  }
  // Letters only, so no forbidden sign explains the refusal; 17 of them must still not pass.
  const std::string too_long(17, 'A');
  for (const std::string& bad :
       {std::string("A A"), std::string("+short"), std::string("-x"), std::string("A;"), too_long}) {
    // Only the refusal is checked here, not its wording.
    EXPECT_FALSE(CheckRecordType(bad).has_value()) << bad;
  }
}

TEST(MTROutput, Report) {
  MTRResponse r = ParseMTROutput(
      "Start: 2024-01-01T00:00:00+0000\n"
      "HOST: sbx-r                       Loss%   Snt   Last   Avg  Best  Wrst StDev\n"
      "  1.|-- 10.0.0.1                   0.0%     3    0.1   0.1   0.1   0.2   0.0\n"
      "  2.|-- ???                       100.0     3    0.0   0.0   0.0   0.0   0.0\n"
      "  3.|-- 2001:db8:2::2              33.3%     3    1.5   1.2   0.9   1.5   0.3\n",
      "2001:db8:2::2");
  EXPECT_THAT(r.hops, ElementsAre(MTRHop{1, "10.0.0.1", 0.0, 3, 0.1, 0.1, 0.1, 0.2, 0.0},
                                  MTRHop{2, "???", 100.0, 3, 0, 0, 0, 0, 0},
                                  MTRHop{3, "2001:db8:2::2", 33.3, 3, 1.5, 1.2, 0.9, 1.5, 0.3}));
}

TEST(PortServices, Table) {
  EXPECT_EQ(PortService(22), "SSH");
  EXPECT_EQ(PortService(179), "BGP");
  EXPECT_EQ(PortService(8443), "HTTPS-Alt");
  // A port outside the table gives an empty name, not an error, so callers can use the result
  // without a check.
  EXPECT_EQ(PortService(12345), "");
}

}  // namespace
}  // namespace quenzo::tools
