/*
 * Turns the text of the conntrack tool into connection records and builds the command that deletes
 * chosen ones. Listing runs the tool, cuts its output into lines, parses each line alone and keeps
 * the records that name a protocol and a source. Deleting checks its arguments before it starts
 * the tool, so a refused call changes nothing on the host. A failed run gives an empty list when
 * listing, but an error when deleting.
 */
#include "firewall/conntrack.h"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/validate.h"

namespace quenzo::firewall {

namespace {

constexpr std::size_t kMaxConntrackLine = 64 * 1024;

// The whole text must be one number: "12x", an empty text and a value too large for 64 bits all
// give 0, which a caller cannot tell from a real 0.
std::int64_t ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

constexpr std::array<std::string_view, 5> kProtocols = {"tcp", "udp", "icmp", "gre", "esp"};
constexpr std::array<std::string_view, 6> kConntrackStates = {"ESTABLISHED", "TIME_WAIT", "CLOSE_WAIT",
                                                              "FIN_WAIT",    "SYN_SENT",  "SYN_RECV"};
// The protocol names conntrack's -p takes.
constexpr std::array<std::string_view, 8> kKillProtocols = {"tcp",  "udp",  "udplite", "sctp",
                                                            "dccp", "icmp", "icmpv6",  "gre"};

}  // namespace

ActiveConnection ParseConntrackLine(std::string_view line) {
  ActiveConnection c;
  auto fields = core::SplitFields(line);
  if (fields.size() < 4) {
    return c;
  }
  std::vector<std::string_view> srcs;
  std::vector<std::string_view> dsts;
  std::vector<std::int64_t> sports;
  std::vector<std::int64_t> dports;
  std::string state;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    // Noted apart from the chain below, where a state word can at most reach the timeout branch:
    // it is no number, reads as 0 and changes nothing.
    if (core::IsOneOf(kConntrackStates, f)) {
      state = std::string(f);
    }
    if (core::IsOneOf(kProtocols, f)) {
      c.protocol = core::ToUpperASCII(f);
    } else if (f.starts_with("src=")) {
      srcs.push_back(f.substr(4));
    } else if (f.starts_with("dst=")) {
      dsts.push_back(f.substr(4));
    } else if (f.starts_with("sport=")) {
      sports.push_back(ParseInt(f.substr(6)));
    } else if (f.starts_with("dport=")) {
      dports.push_back(ParseInt(f.substr(6)));
    } else if (f.starts_with("mark=")) {
      c.connection_mark = std::string(f.substr(5));
    } else if (f == "[ASSURED]") {
      c.assured = true;
    } else if (i >= 4 && c.timeout == 0) {
      // In "ipv4 2 tcp 6 299" the bare numbers 2 and 6 stand before field 4 and are passed over,
      // so 299 is taken. Once the timeout is above 0, later fields leave it alone.
      std::int64_t t = ParseInt(f);
      c.timeout = t > 0 ? t : 0;
    }
  }
  if (!srcs.empty()) {
    c.src_address = std::string(srcs[0]);
  }
  if (!dsts.empty()) {
    c.dst_address = std::string(dsts[0]);
  }
  if (!sports.empty()) {
    c.src_port = sports[0];
  }
  if (!dports.empty()) {
    c.dst_port = dports[0];
  }
  // The reply direction is read from its own fields, not mirrored from the forward one: under
  // address translation the two differ.
  if (srcs.size() > 1) {
    c.reply_src_address = std::string(srcs[1]);
  }
  if (dsts.size() > 1) {
    c.reply_dst_address = std::string(dsts[1]);
  }
  if (sports.size() > 1) {
    c.reply_src_port = sports[1];
  }
  if (dports.size() > 1) {
    c.reply_dst_port = dports[1];
  }
  // A record without one of the listed state words shows its protocol instead, so a UDP one gets
  // "UDP".
  c.tcp_state = state.empty() ? c.protocol : state;
  c.id = core::Sprintf("%s-%s:%d-%s:%d", c.protocol, c.src_address, c.src_port, c.dst_address, c.dst_port);
  return c;
}

std::vector<ActiveConnection> ListActiveConnections(host::CommandRunner& runner) {
  std::vector<ActiveConnection> out;
  host::Command cmd{.program = "conntrack",
                    .args = {"-L", "-o", "extended"},
                    .output = host::Command::Output::kStdout,
                    .timeout = std::chrono::seconds(30)};
  auto text = host::Output(runner, cmd);
  if (!text) {
    return out;
  }
  std::string_view all = *text;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) {
      end = all.size();
    }
    if (end - pos > kMaxConntrackLine) {
      break;
    }
    std::string_view line = core::TrimSpace(all.substr(pos, end - pos));
    // Moved on before the skip below, or a blank line would be read forever. After a last line
    // without a newline it lands past the end, which ends the loop.
    pos = end + 1;
    if (line.empty() || line.starts_with("conntrack")) {
      continue;
    }
    ActiveConnection c = ParseConntrackLine(line);
    if (!c.protocol.empty() && !c.src_address.empty()) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

core::Result<void> KillConnection(host::CommandRunner& runner, std::string_view protocol, std::string_view src,
                                  std::int64_t sport, std::string_view dst, std::int64_t dport) {
  if (src.empty() && dst.empty()) {
    return core::Fail(
        core::Invalid("a source or destination address is required: without one every tracked "
                      "connection would be dropped"));
  }
  for (auto [key, addr] : {std::pair{"src", src}, std::pair{"dst", dst}}) {
    if (!addr.empty() && !core::ParseIP(addr)) {
      return core::Fail(core::Invalid("invalid %s %q: want an IP address", key, addr));
    }
  }
  const std::string proto = core::ToLowerASCII(protocol);
  if (!proto.empty() && !core::IsOneOf(kKillProtocols, proto)) {
    return core::Fail(
        core::Invalid("invalid protocol %q: want one of tcp, udp, udplite, sctp, dccp, icmp, "
                      "icmpv6, gre",
                      protocol));
  }
  for (auto [key, port] : {std::pair{"sport", sport}, std::pair{"dport", dport}}) {
    if (port < 0 || port > 65535) {
      return core::Fail(core::Invalid("invalid %s %d: want 1-65535", key, port));
    }
    // Port 0 stands for "not given" and passes with any accepted protocol. A real port is refused
    // with sctp, for example, or with no protocol at all.
    if (port > 0 && proto != "tcp" && proto != "udp") {
      return core::Fail(core::Invalid("invalid %s %d: ports need the protocol tcp or udp", key, port));
    }
  }
  std::vector<std::string> args{"-D"};
  if (!proto.empty()) {
    args.insert(args.end(), {"-p", proto});
  }
  if (!src.empty()) {
    args.insert(args.end(), {"-s", std::string(src)});
  }
  if (!dst.empty()) {
    args.insert(args.end(), {"-d", std::string(dst)});
  }
  if (sport > 0) {
    args.insert(args.end(), {"--sport", std::to_string(sport)});
  }
  if (dport > 0) {
    args.insert(args.end(), {"--dport", std::to_string(dport)});
  }
  auto r = host::Capture(
      runner, host::Command{.program = "conntrack", .args = std::move(args), .timeout = std::chrono::seconds(30)});
  if (!r.ok()) {
    return core::Fail(core::Errorf("failed to terminate connection: %s: %w", core::TrimSpace(r.output), *r.error));
  }
  return {};
}

}  // namespace quenzo::firewall
