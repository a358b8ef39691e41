/*
 * Turns the text that ping, traceroute, dig and mtr print into records, and checks the targets,
 * interface names and record types that go onto their command lines. The whole-output parsers
 * return one record that keeps the raw text; lines they do not recognise are skipped, so failed or
 * empty output gives a record with little in it, not an error. PingEvents works line by line
 * instead, carrying counts and times from one call to the next, so lines must reach it in order,
 * with Done after the last. Both ping paths use the same patterns.
 */
#include "tools/parsers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <vector>

#include "core/lines.h"
#include "core/strings.h"

namespace quenzo::tools {

namespace {

// The patterns, compiled once. The address groups take IPv6 addresses
// (which hold colons) and "name (address)" forms as well as IPv4.
const std::regex& HostCheck() {
  // A percent sign, slash, space or @ is refused, so a scoped IPv6 address with its %zone does not
  // pass. A leading dash does match; the two callers test for it themselves.
  static const std::regex re("^[a-zA-Z0-9.:_-]+$");
  return re;
}
const std::regex& PingReplyRe() {
  // Groups: bytes, sender, sequence, TTL, time. The lazy sender group runs on to the colon right
  // before icmp_seq, so the colons inside an IPv6 address stay in it.
  static const std::regex re(R"((\d+)\s+bytes from\s+(.+?):\s+icmp_seq=(\d+)\s+ttl=(\d+)\s+time=([\d.]+)\s+ms)");
  return re;
}
const std::regex& PingTimeoutRe() {
  static const std::regex re(R"((?:no answer yet for icmp_seq=|Request timeout for icmp_seq\s+)(\d+))");
  return re;
}
const std::regex& PingUnreachRe() {
  // In "From gw (addr) icmp_seq=3 Destination Host Unreachable" the groups are "gw (addr)", 3 and
  // the reason.
  static const std::regex re(R"(From\s+(\S+?(?:\s+\([^)]*\))?):?\s+icmp_seq=(\d+)\s+(.*))");
  return re;
}
// "+N errors," and "+N duplicates," may stand between the two counts and
// the loss: without them the summary of an unreachable target is lost.
const std::regex& PingStatsRe() {
  static const std::regex re(
      R"((\d+)\s+packets transmitted,\s+(\d+)\s+(?:packets\s+)?received,(?:\s+\+\d+\s+\w+,)*\s+([\d.]+)%\s+packet loss)");
  return re;
}
const std::regex& PingRTTRe() {
  static const std::regex re(R"(rtt min/avg/max/mdev = ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+)\s+ms)");
  return re;
}
const std::regex& MTRHopRe() {
  // A row such as "1.|-- gw 0.0% 3 0.4 0.5 0.3 0.8 0.1" gives hop, host, loss, sent, last,
  // average, best, worst and deviation; ParseMTROutput picks them by number, so the order of the
  // groups matters.
  static const std::regex re(
      R"(^\s*(\d+)\.\|--\s+(\S+)\s+([\d.]+)%?\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+))");
  return re;
}

// Gives 0 for text that is not wholly a number or does not fit an int, such as "12x". StrictInt is
// for callers that must tell that from a real 0.
int ToInt(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}

std::optional<int> StrictInt(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Reads the number at the front and ignores the rest: the patterns' [\d.]+ can match "1.2.3",
// which gives 1.2.
double ToDouble(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// The views point into s, so its text must outlive them. A newline at the very end adds no empty
// entry, but blank lines in between are kept.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    s.remove_prefix(nl + 1);
  }
  return out;
}

// The match holds iterators into text, not copies: the text must live until the last Group call
// has copied its part out.
bool Search(std::string_view text, std::match_results<std::string_view::const_iterator>& m, const std::regex& re) {
  return std::regex_search(text.begin(), text.end(), m, re);
}

std::string Group(const std::match_results<std::string_view::const_iterator>& m, std::size_t i) {
  return m[i].matched ? std::string(m[i].first, m[i].second) : std::string();
}

double Loss(int sent, int received) { return sent > 0 ? static_cast<double>(sent - received) / sent * 100 : 0; }

}  // namespace

core::Result<std::string> SanitizeTarget(std::string_view target) {
  std::string_view t = core::TrimSpace(target);
  if (t.empty()) {
    return core::Fail(core::Invalid("target host or IP is required"));
  }
  // The length is tested first, so the regex sees at most 255 characters. A leading dash is
  // refused because a program could read it as an option.
  if (t.size() >= 256 || t.front() == '-' || !std::regex_match(t.begin(), t.end(), HostCheck())) {
    return core::Fail(core::Invalid("invalid target host format"));
  }
  return std::string(t);
}

// Unlike SanitizeTarget it trims nothing, so a name with a space around it fails. An empty name
// gives false too, which is how PingArgs and TracerouteArgs leave the option out when no interface
// is set.
bool IsSafeInterface(std::string_view name) {
  return !name.empty() && name.size() < 256 && name.front() != '-' &&
         std::regex_match(name.begin(), name.end(), HostCheck());
}

std::string PingFailure(std::string_view output, const std::string& target) {
  std::string_view last;
  for (std::string_view line : Lines(output)) {
    if (!core::TrimSpace(line).empty()) {
      last = core::TrimSpace(line);
    }
  }
  if (last.empty()) {
    return "ping sent nothing and printed no reason";
  }
  // The resolver's complaints, as the C library words them.
  for (std::string_view unresolved : {"Name or service not known", "Temporary failure in name resolution",
                                      "No address associated with hostname", "Name has no usable address"}) {
    if (last.find(unresolved) != std::string_view::npos) {
      return core::Sprintf("name %q did not resolve (%s)", target, last);
    }
  }
  return std::string(last);
}

PingResponse ParsePingOutput(std::string_view output, const std::string& target, int count) {
  // The requested count stands in for packets sent until a summary is found; a run killed early
  // may print none.
  PingResponse r{.target = target, .packets_sent = count, .raw_output = std::string(output), .status = "timeout"};
  using It = std::string_view::const_iterator;
  for (std::regex_iterator<It> it(output.begin(), output.end(), PingReplyRe()), end; it != end; ++it) {
    const auto& m = *it;
    r.replies.push_back(PingReply{.seq = ToInt(Group(m, 3)),
                                  .bytes = ToInt(Group(m, 1)),
                                  .from = Group(m, 2),
                                  .ttl = ToInt(Group(m, 4)),
                                  .time_ms = ToDouble(Group(m, 5))});
  }
  std::match_results<It> m;
  const bool stats = Search(output, m, PingStatsRe());
  if (stats) {
    r.packets_sent = ToInt(Group(m, 1));
    r.packets_recv = ToInt(Group(m, 2));
    r.packet_loss_pct = ToDouble(Group(m, 3));
  }
  if (Search(output, m, PingRTTRe())) {
    r.min_rtt_ms = ToDouble(Group(m, 1));
    r.avg_rtt_ms = ToDouble(Group(m, 2));
    r.max_rtt_ms = ToDouble(Group(m, 3));
    r.mdev_rtt_ms = ToDouble(Group(m, 4));
  }
  const bool began = output.starts_with("PING ") || output.find("\nPING ") != std::string_view::npos;
  if (!began && !stats && r.replies.empty()) {
    // No header (printed once the target resolved), no statistics, no
    // reply: the program sent nothing, and its own complaint says why. The
    // counters stay zero rather than claim probes.
    r.packets_sent = 0;
    r.status = "error";
    r.error = PingFailure(output, target);
    return r;
  }
  // 4 of 4 is ok, 0 of 4 timeout, 3 of 4 partial. The test for more than zero sent keeps 0 of 0
  // from passing as ok.
  if (r.packets_recv == r.packets_sent && r.packets_sent > 0) {
    r.status = "ok";
  } else if (r.packets_recv == 0) {
    r.status = "timeout";
  } else {
    r.status = "partial";
  }
  return r;
}

// Replies of 10 and 20 ms give a sum of 30 and an average of 15. with_loss is false where the
// caller fills in the loss that ping itself printed.
void PingEvents::FillRunning(PingStreamEvent& e, bool with_loss) const {
  e.packets_sent = sent_;
  e.packets_recv = received_;
  if (with_loss) {
    e.packet_loss_pct = Loss(sent_, received_);
  }
  e.min_rtt_ms = min_;
  e.avg_rtt_ms = received_ > 0 ? sum_ / received_ : 0;
  e.max_rtt_ms = max_;
}

std::optional<PingStreamEvent> PingEvents::Line(std::string_view raw) {
  std::string_view line = core::TrimSpace(raw);
  if (line.empty()) {
    return std::nullopt;
  }
  PingStreamEvent e{.raw = std::string(raw)};
  std::match_results<std::string_view::const_iterator> m;
  if (line.starts_with("PING ")) {
    e.type = "header";
  } else if (Search(line, m, PingReplyRe())) {
    const double t = ToDouble(Group(m, 5));
    ++sent_;
    ++received_;
    sum_ += t;
    if (received_ == 1 || t < min_) {
      min_ = t;
    }
    max_ = std::max(max_, t);
    e.type = "reply";
    e.seq = ToInt(Group(m, 3));
    e.bytes = ToInt(Group(m, 1));
    e.from = Group(m, 2);
    e.ttl = ToInt(Group(m, 4));
    e.time_ms = t;
    FillRunning(e, true);
  } else if (Search(line, m, PingTimeoutRe())) {
    ++sent_;
    e.type = "timeout";
    e.seq = ToInt(Group(m, 1));
    e.message = "Request timed out";
    FillRunning(e, true);
  } else if (Search(line, m, PingUnreachRe())) {
    ++sent_;
    e.type = "unreach";
    e.from = Group(m, 1);
    e.seq = ToInt(Group(m, 2));
    e.message = Group(m, 3);
    FillRunning(e, true);
  } else if (Search(line, m, PingStatsRe())) {
    // The running counts tally lines; ping's summary replaces them, so later events, Done's
    // included, carry its figures.
    sent_ = ToInt(Group(m, 1));
    received_ = ToInt(Group(m, 2));
    e.type = "stats";
    FillRunning(e, false);
    e.packet_loss_pct = ToDouble(Group(m, 3));
  } else if (Search(line, m, PingRTTRe())) {
    // This line has only times, so the counts come from the summary line before it and the loss is
    // worked out from them.
    e.type = "stats";
    e.packets_sent = sent_;
    e.packets_recv = received_;
    e.packet_loss_pct = Loss(sent_, received_);
    e.min_rtt_ms = ToDouble(Group(m, 1));
    e.avg_rtt_ms = ToDouble(Group(m, 2));
    e.max_rtt_ms = ToDouble(Group(m, 3));
    e.mdev_rtt_ms = ToDouble(Group(m, 4));
  } else {
    e.type = "raw";
  }
  return e;
}

PingStreamEvent PingEvents::Done() const {
  PingStreamEvent e{.type = "done", .raw = "Ping finished"};
  FillRunning(e, true);
  return e;
}

std::optional<TracerouteHop> ParseTracerouteHop(std::string_view line) {
  std::vector<std::string_view> f = core::SplitFields(line);
  if (f.size() < 2) {
    return std::nullopt;
  }
  std::optional<int> hop = StrictInt(f[0]);
  if (!hop) {
    return std::nullopt;
  }
  // The first field that is not a star names the host; a hop is a time-out
  // only when no probe was answered.
  std::size_t k = 1;
  while (k < f.size() && f[k] == "*") {
    ++k;
  }
  // Only stars followed the number; a single star stands for them however many were printed.
  if (k == f.size()) {
    return TracerouteHop{.hop = *hop, .host = "*", .ip = "*", .times_ms = {"*"}, .status = "timeout"};
  }
  TracerouteHop h{.hop = *hop, .host = std::string(f[k]), .status = "ok"};
  h.ip = h.host;
  if (k + 1 < f.size() && f[k + 1].size() >= 2 && f[k + 1].front() == '(' && f[k + 1].back() == ')') {
    h.ip = std::string(f[k + 1].substr(1, f[k + 1].size() - 2));
  }
  // Puts back the stars skipped before the host, to keep probe order: "3 * gw (addr) 1.2 ms" gives
  // the times "*" and "1.2".
  for (std::size_t i = 1; i < k; ++i) {
    h.times_ms.emplace_back("*");
  }
  for (std::size_t i = k + 1; i < f.size(); ++i) {
    if (f[i] != "ms" && !f[i].starts_with("(")) {
      h.times_ms.emplace_back(f[i]);
    }
  }
  return h;
}

TracerouteResponse ParseTracerouteOutput(std::string_view output, const std::string& target) {
  TracerouteResponse r{.target = target, .raw_output = std::string(output)};
  std::vector<std::string_view> lines = Lines(output);
  // Starts at 1 because the first line is traceroute's header; empty output has no lines, and the
  // loop does not run.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto hop = ParseTracerouteHop(core::TrimSpace(lines[i]))) {
      r.hops.push_back(std::move(*hop));
    }
  }
  return r;
}

DNSResponse ParseDigOutput(std::string_view output, const std::string& domain, const std::string& type,
                           const std::string& server) {
  DNSResponse r{.domain = domain, .type = type, .server = server, .raw_output = std::string(output)};
  for (std::string_view raw : Lines(output)) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty()) {
      continue;
    }
    std::vector<std::string_view> f = core::SplitFields(line);
    // The two statistics lines begin with a semicolon, so they must be tested before the check
    // that drops comments. In ";; Query time: 12 msec" the number is field 3, counting from 0.
    if (line.starts_with(";; Query time:")) {
      if (f.size() >= 4) {
        r.query_time_ms = ToInt(f[3]);
      }
      continue;
    }
    if (line.starts_with(";; SERVER:")) {
      if (f.size() >= 3) {
        r.server = std::string(f[2]);
      }
      continue;
    }
    // An answer has name, TTL, class, type and at least one value field. A complaint that dig
    // prints behind a semicolon remains only in raw_output.
    if (line.starts_with(";") || f.size() < 5) {
      continue;
    }
    DNSRecord rec{
        .name = std::string(f[0]), .ttl = ToInt(f[1]), .class_ = std::string(f[2]), .type = std::string(f[3])};
    // "host. 300 IN MX 10 mail." gives the value "10 mail.": the fields after the type are joined
    // with one space.
    for (std::size_t i = 4; i < f.size(); ++i) {
      if (i > 4) {
        rec.value += ' ';
      }
      rec.value += f[i];
    }
    r.records.push_back(std::move(rec));
  }
  return r;
}

core::Result<std::string> CheckRecordType(std::string_view type) {
  std::string t(core::TrimSpace(type));
  if (t.empty()) {
    return std::string("A");
  }
  for (char& c : t) {
    // The known types are listed in capitals, so mx has to become MX. The unsigned char cast
    // matters: toupper is undefined for most negative values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const bool ok = t.size() <= 16 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c); });
  if (!ok) {
    return core::Fail(core::Invalid("invalid record type: use letters and digits only (such as A, AAAA, MX)"));
  }
  // dig asks for A records in place of a type it does not know, and the
  // answer would carry the unknown word as its type: such a word is refused.
  // The generic form TYPEnnn (a type by its number) is taken as dig takes it.
  static constexpr std::string_view kKnown[] = {
      "A",     "AAAA",  "AFSDB", "ANY",    "APL",   "CAA",        "CDNSKEY",    "CDS",      "CERT",  "CNAME",
      "CSYNC", "DHCID", "DNAME", "DNSKEY", "DS",    "HINFO",      "HTTPS",      "IPSECKEY", "KEY",   "LOC",
      "MX",    "NAPTR", "NS",    "NSEC",   "NSEC3", "NSEC3PARAM", "OPENPGPKEY", "PTR",      "RRSIG", "SOA",
      "SPF",   "SRV",   "SSHFP", "SVCB",   "TLSA",  "TXT",        "URI",        "ZONEMD"};
  const bool known = std::find(std::begin(kKnown), std::end(kKnown), t) != std::end(kKnown);
  // The length and digit tests must come before stoul, which throws when there is no digit or the
  // number is too large; at most five digits reach it. TYPE65535 passes, TYPE65536 does not, and
  // TYPE alone is too short.
  const bool numbered = t.size() > 4 && t.starts_with("TYPE") && t.size() <= 9 &&
                        std::all_of(t.begin() + 4, t.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                        std::stoul(t.substr(4)) <= 65535;
  if (!known && !numbered) {
    return core::Fail(
        core::Invalid("unknown record type %q: use a DNS record type (such as A, AAAA, MX, TXT) or TYPEnnn", t));
  }
  return t;
}

MTRResponse ParseMTROutput(std::string_view output, const std::string& target) {
  MTRResponse r{.target = target, .raw_output = std::string(output)};
  std::match_results<std::string_view::const_iterator> m;
  for (std::string_view line : Lines(output)) {
    if (!Search(line, m, MTRHopRe())) {
      continue;
    }
    r.hops.push_back(MTRHop{.hop = ToInt(Group(m, 1)),
                            .host = Group(m, 2),
                            .loss_pct = ToDouble(Group(m, 3)),
                            .sent = ToInt(Group(m, 4)),
                            .last_ms = ToDouble(Group(m, 5)),
                            .avg_ms = ToDouble(Group(m, 6)),
                            .best_ms = ToDouble(Group(m, 7)),
                            .wrst_ms = ToDouble(Group(m, 8)),
                            .stdev_ms = ToDouble(Group(m, 9))});
  }
  return r;
}

// The usual service of a port number, not what actually answers there; empty for a port not
// listed. RunPortProbe fills it in before it connects.
std::string PortService(int port) {
  switch (port) {
    case 21:
      return "FTP";
    case 22:
      return "SSH";
    case 23:
      return "Telnet";
    case 25:
      return "SMTP";
    case 53:
      return "DNS";
    case 80:
      return "HTTP";
    case 110:
      return "POP3";
    case 143:
      return "IMAP";
    case 179:
      return "BGP";
    case 443:
      return "HTTPS";
    case 587:
      return "Submission";
    case 993:
      return "IMAPS";
    case 995:
      return "POP3S";
    case 1194:
      return "OpenVPN";
    case 3389:
      return "RDP";
    case 5060:
      return "SIP";
    case 8006:
      return "Virtualization-Web";
    case 8080:
      return "HTTP-Alt";
    case 8291:
      return "Router-Mgmt";
    case 8443:
      return "HTTPS-Alt";
    default:
      return {};
  }
}

}  // namespace quenzo::tools
