/*
 * Turns tunnel records into the text of swanctl's file and reads swanctl's output back, working on
 * its arguments alone. RenderTunnels quotes only the key and otherwise trims values and writes
 * them as they are, so a record must have passed CheckConnection before it is rendered. The
 * section names come from NamesOf, and Established looks for those same names among the SAs that
 * ParseListSAs read; a change to the naming on one side only would make running tunnels look down.
 * RetransmitsBeforeGivingUp stands apart and reads the log of an initiate.
 */
#include "vpn/ipsec_config.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/validate.h"
#include "vpn/config_helpers.h"
#include "vpn/ppp_secrets.h"

namespace quenzo::vpn {
namespace {

void Line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out.append(text);
  out.push_back('\n');
}

std::string Trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string Selectors(const std::vector<std::string>& list, std::string_view single) {
  std::string out;
  for (const std::string& s : list) {
    const std::string t = Trim(s);
    if (t.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ",";
    }
    out += t;
  }
  if (out.empty()) {
    out = Trim(single);
  }
  // With neither form given the tunnel covers all IPv4 addresses.
  return out.empty() ? "0.0.0.0/0" : out;
}

// Characters that would end a value, open or close a section or start a
// comment in swanctl's file.
bool HasFileSyntax(std::string_view s) {
  return core::HasControlChars(s) || s.find_first_of("{}#\"") != std::string_view::npos;
}

// Comma-separated pieces, each trimmed and each passing ok; an empty text
// passes when allowed.

// An address of local_addrs or remote_addrs: %any (and its family forms),
// an address, a prefix, a range of two addresses or a host name.
bool IsPeerAddress(std::string_view s) {
  if (s == "%any" || s == "%any4" || s == "%any6") {
    return true;
  }
  // The whole text is tried before the split at '-', because a host name may hold a dash itself:
  // "vpn-gw.example" would fail as a range of two addresses.
  if (core::ParseIP(s) || core::ParseCIDR(s) || core::IsHostName(s)) {
    return true;
  }
  const std::size_t dash = s.find('-');
  return dash != std::string_view::npos && core::ParseIP(s.substr(0, dash)) && core::ParseIP(s.substr(dash + 1));
}

// A traffic selector: a prefix, an address, a range, or "dynamic".
bool IsSelector(std::string_view s) {
  if (s == "dynamic" || core::ParseIP(s) || core::ParseCIDR(s)) {
    return true;
  }
  const std::size_t dash = s.find('-');
  return dash != std::string_view::npos && core::ParseIP(s.substr(0, dash)) && core::ParseIP(s.substr(dash + 1));
}

// A proposal list: algorithm words joined by '-', proposals by ','.
bool IsProposals(std::string_view s) {
  // Only length and characters are checked, not whether the words name algorithms.
  // "aes256-sha256-modp2048,default" passes, while "aes256, default" is refused for its blank.
  return !s.empty() && s.size() <= 512 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ',';
  });
}

// The milder check, for fields that never reach swanctl's file as typed: they are sanitized,
// compared with known words or not rendered at all. Braces, quotes and '#' therefore pass here,
// unlike in HasFileSyntax.
core::Result<void> Plain(std::string_view field, std::string_view text) {
  if (core::HasControlChars(text)) {
    return core::Fail(core::Invalid("%s: must not contain line breaks or control characters", field));
  }
  if (text.size() > core::kMaxTextBytes) {
    return core::Fail(core::Invalid("%s: too long (%d bytes, at most %d)", field, text.size(), core::kMaxTextBytes));
  }
  return {};
}

}  // namespace

// Works on bytes and takes a multi-byte character as one step, so "Büro 1" becomes "B_ro_1". A
// lead byte cut off at the end of the text has its length clipped to what is left and still turns
// into '_', as it lies outside the kept ranges. Sanitizing a result again leaves it unchanged.
std::string SanitizeConnName(std::string_view name) {
  const std::string_view t = core::TrimSpace(name);
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = 1;
    if (c >= 0xC0) {  // the length of a UTF-8 sequence from its lead byte
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      len = std::min(len, t.size() - i);
    }
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out.empty() ? "tunnel1" : out;
}

// The name "HQ Paris" with a blank phase2_name gives the connection "HQ_Paris" and the child
// "HQ_Paris_p2".
ConnNames NamesOf(const IPSecConnection& c) {
  ConnNames n;
  n.connection = SanitizeConnName(c.name);
  n.child = core::TrimSpace(c.phase2_name).empty() ? n.connection + "_p2" : SanitizeConnName(c.phase2_name);
  return n;
}

// Assumes the default child name, so it matches a stored tunnel only when that one has no
// differing phase2_name.
ConnNames NamesOf(std::string_view name) {
  ConnNames n;
  n.connection = SanitizeConnName(name);
  n.child = n.connection + "_p2";
  return n;
}

void FillConnectionDefaults(IPSecConnection& c) {
  if (c.ike_version.empty()) {
    c.ike_version = "ikev2";
  }
  if (c.ike_proposals.empty()) {
    c.ike_proposals = "aes256-sha256-modp2048,default";
  }
  if (c.esp_proposals.empty()) {
    c.esp_proposals = "aes256-sha256-modp2048,default";
  }
  if (c.local_addrs.empty()) {
    c.local_addrs = "%any";
  }
  // Key lives are in seconds: 86400 is 24 hours for the IKE SA and 28800 is 8 hours for the child.
  // Zero and negative values count as not set.
  if (c.ike_keylife <= 0) {
    c.ike_keylife = 86400;
  }
  if (c.esp_keylife <= 0) {
    c.esp_keylife = 28800;
  }
  if (c.phase2_name.empty()) {
    c.phase2_name = c.name + "_p2";
  }
  if (c.local_subnets.empty() && !c.local_subnet.empty()) {
    c.local_subnets = {c.local_subnet};
  }
  if (!c.local_subnets.empty()) {
    c.local_subnet = c.local_subnets.front();
  }
  if (c.remote_subnets.empty() && !c.remote_subnet.empty()) {
    c.remote_subnets = {c.remote_subnet};
  }
  if (!c.remote_subnets.empty()) {
    c.remote_subnet = c.remote_subnets.front();
  }
}

// Stops at the first field that fails, in the order below, and does not change the record.
core::Result<void> CheckConnection(const IPSecConnection& c) {
  if (auto r = Plain("name", c.name); !r) {
    return r;
  }
  if (auto r = Plain("phase2_name", c.phase2_name); !r) {
    return r;
  }
  struct Addrs {
    const char* field;
    const std::string& value;
    bool empty_ok;
  };
  for (const Addrs& a : {Addrs{"local_addrs", c.local_addrs, true}, Addrs{"remote_addrs", c.remote_addrs, true}}) {
    // The syntax check sees the untrimmed text, so control characters at either end are found
    // before trimming could hide them.
    if (HasFileSyntax(a.value) || (!core::TrimSpace(a.value).empty() && !EachCommaPiece(a.value, IsPeerAddress))) {
      return core::Fail(core::Invalid("%s: %q is not a list of addresses or host names", a.field, a.value));
    }
  }
  for (auto [field, value] : {std::pair<const char*, const std::string&>{"local_id", c.local_id},
                              std::pair<const char*, const std::string&>{"remote_id", c.remote_id}}) {
    // An identity may be an address, a host name, a mail address or a distinguished name, so no
    // single form is demanded, only that it cannot break the file's structure.
    if (HasFileSyntax(value) || value.size() > core::kMaxTextBytes) {
      return core::Fail(core::Invalid("%s: %q holds a character swanctl's file cannot carry", field, value));
    }
  }
  for (auto [field, value] : {std::pair<const char*, const std::string&>{"ike_proposals", c.ike_proposals},
                              std::pair<const char*, const std::string&>{"esp_proposals", c.esp_proposals}}) {
    if (!core::TrimSpace(value).empty() && !IsProposals(core::TrimSpace(value))) {
      return core::Fail(core::Invalid("%s: %q is not a list of proposals", field, value));
    }
  }
  for (auto [field, list, single] : {std::tuple<const char*, const std::vector<std::string>&, const std::string&>{
                                         "local_subnets", c.local_subnets, c.local_subnet},
                                     std::tuple<const char*, const std::vector<std::string>&, const std::string&>{
                                         "remote_subnets", c.remote_subnets, c.remote_subnet}}) {
    // Both forms are checked because Selectors may write either. Each list entry must be one
    // selector; the commas between them are added when the file is rendered.
    for (const std::string& s : list) {
      if (HasFileSyntax(s) || (!core::TrimSpace(s).empty() && !IsSelector(core::TrimSpace(s)))) {
        return core::Fail(core::Invalid("%s: %q is not an address range", field, s));
      }
    }
    if (HasFileSyntax(single) || (!core::TrimSpace(single).empty() && !IsSelector(core::TrimSpace(single)))) {
      return core::Fail(core::Invalid("%s: %q is not an address range", field, single));
    }
  }
  if (!c.preshared_key.empty() && !PPPSecrets::IsQuotable(c.preshared_key)) {
    // The message leaves the value out, unlike those for addresses and identities, so that the key
    // is not repeated in an error.
    return core::Fail(core::Invalid("preshared_key: must be printable text without control characters"));
  }
  for (auto [field, value] : {std::pair<const char*, const std::string&>{"comments", c.comments},
                              std::pair<const char*, const std::string&>{"interface", c.interface},
                              std::pair<const char*, const std::string&>{"ike_version", c.ike_version},
                              std::pair<const char*, const std::string&>{"auth_method", c.auth_method},
                              std::pair<const char*, const std::string&>{"dpd", c.dpd},
                              std::pair<const char*, const std::string&>{"pfs_group", c.pfs_group},
                              std::pair<const char*, const std::string&>{"status", c.status}}) {
    if (auto r = Plain(field, value); !r) {
      return r;
    }
  }
  // The limit is 315360000 seconds, ten years of 365 days. The larger of the two lives is named:
  // if either is over the limit, the larger one surely is.
  if (c.ike_keylife > 10 * 365 * 86400LL || c.esp_keylife > 10 * 365 * 86400LL) {
    return core::Fail(
        core::Invalid("%s: too long a key life", c.ike_keylife > c.esp_keylife ? "ike_keylife" : "esp_keylife"));
  }
  return {};
}

// Returns the complete text of the file, not an addition to it. Disabled tunnels are left out of
// both sections, and with no enabled tunnel both sections are still written, empty.
std::string RenderTunnels(const std::vector<IPSecConnection>& connections) {
  std::string out;
  Line(out, 0, "# Generated by Quenzo - strongSwan IPSec Configuration (Phase 1 & 2 Engine)");
  Line(out, 0, "");
  Line(out, 0, "connections {");
  for (const IPSecConnection& c : connections) {
    if (c.disabled) {
      continue;
    }
    const ConnNames names = NamesOf(c);
    const std::string remote_addrs = Trim(c.remote_addrs);
    Line(out, 4, names.connection + " {");
    // Whatever is not "ikev1" in some letter case, blank text included, is written as version 2.
    Line(out, 8, core::EqualFoldASCII(Trim(c.ike_version), "ikev1") ? "version = 1" : "version = 2");
    const std::string local_addrs = Trim(c.local_addrs);
    Line(out, 8, "local_addrs = " + (local_addrs.empty() ? std::string("%any") : local_addrs));
    Line(out, 8, "remote_addrs = " + remote_addrs);
    Line(out, 8, "local {");
    Line(out, 12, "auth = psk");
    if (!Trim(c.local_id).empty()) {
      Line(out, 12, "id = " + Trim(c.local_id));
    }
    Line(out, 8, "}");
    Line(out, 8, "remote {");
    Line(out, 12, "auth = psk");
    // A given identity wins. Otherwise only a single plain address serves as one: for a host name,
    // a list or %any ParseIP fails and no id line is written.
    if (!Trim(c.remote_id).empty()) {
      Line(out, 12, "id = " + Trim(c.remote_id));
    } else if (auto ip = core::ParseIP(remote_addrs)) {
      // Without an identity of its own the peer is known by its address:
      // otherwise the initiator, knowing the peer only as %any, finds no
      // key for it.
      Line(out, 12, "id = " + remote_addrs);
    }
    Line(out, 8, "}");
    const std::string dpd = core::ToLowerASCII(Trim(c.dpd));
    // Three cases: "periodic" probes every 20 seconds, "disabled" writes neither line, and any
    // other text, blank included, gets the slower 30 and 120 seconds.
    if (dpd == "periodic") {
      Line(out, 8, "dpd_delay = 20s");
      Line(out, 8, "dpd_timeout = 60s");
    } else if (dpd != "disabled") {
      Line(out, 8, "dpd_delay = 30s");
      Line(out, 8, "dpd_timeout = 120s");
    }
    const std::string ike = Trim(c.ike_proposals);
    Line(out, 8,
         "proposals = " + (ike.empty() ? std::string("aes256-sha256-modp2048,aes128-sha256-modp2048,default") : ike));
    // The fallback repeats the one in FillConnectionDefaults for records that did not go through
    // it.
    Line(out, 8, core::Sprintf("rekey_time = %ds", c.ike_keylife < 1 ? 86400 : c.ike_keylife));
    Line(out, 8, "children {");
    Line(out, 12, names.child + " {");
    Line(out, 16, "local_ts = " + Selectors(c.local_subnets, c.local_subnet));
    Line(out, 16, "remote_ts = " + Selectors(c.remote_subnets, c.remote_subnet));
    const std::string esp = Trim(c.esp_proposals);
    Line(out, 16,
         "esp_proposals = " + (esp.empty() ? std::string("aes256-sha256-modp2048,aes128-sha256,default") : esp));
    Line(out, 16, core::Sprintf("rekey_time = %ds", c.esp_keylife < 1 ? 28800 : c.esp_keylife));
    // A tunnel meant to be up all the time is also set up again when its peer is found dead; one
    // that is started by hand gets no dpd_action line.
    if (c.auto_start) {
      Line(out, 16, "start_action = start");
      Line(out, 16, "dpd_action = restart");
    } else {
      Line(out, 16, "start_action = none");
    }
    Line(out, 12, "}");
    Line(out, 8, "}");
    Line(out, 4, "}");
    Line(out, 0, "");
  }
  Line(out, 0, "}");
  Line(out, 0, "");
  Line(out, 0, "secrets {");
  // A second pass over the records, because the keys belong in a section of their own after
  // "connections" is closed.
  for (const IPSecConnection& c : connections) {
    if (c.disabled || c.preshared_key.empty()) {
      continue;
    }
    // swanctl tells the kind of a secret by the start of its section name, so "ike" must stay in
    // front; the connection's name tells the sections apart.
    Line(out, 4, "ike-" + NamesOf(c).connection + " {");
    const std::string remote = Trim(c.remote_addrs);
    // Without an id line the key is not tied to a peer, as is needed when the peer's address is
    // not known beforehand.
    if (!remote.empty() && remote != "%any") {
      Line(out, 8, "id = " + remote);
    }
    // Quoting lets the key hold braces, '#' and quotes that would otherwise be read as syntax.
    Line(out, 8, "secret = " + core::Quote(c.preshared_key));
    Line(out, 4, "}");
  }
  Line(out, 0, "}");
  return out;
}

std::vector<ListedSA> ParseListSAs(std::string_view output) {
  // An IKE SA starts at column 0: "NAME: #N, STATE, IKEv2, ..."; its child
  // SAs are indented by two: "  CHILD: #N, reqid R, STATE, ...". Other
  // lines (addresses, algorithms, counters) are indented further.
  std::vector<ListedSA> sas;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    std::string_view line = output.substr(start, end - start);
    // After a last line without a line break this lies one past the end, which ends the loop.
    start = end + 1;
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') {
      ++indent;
    }
    if (indent != 0 && indent != 2) {
      continue;
    }
    line.remove_prefix(indent);
    // The SA's number after the name marks an SA line; other text at the same indent lacks it and
    // is passed over.
    const std::size_t colon = line.find(": #");
    if (colon == std::string_view::npos || colon == 0) {
      continue;
    }
    const std::string name(line.substr(0, colon));
    // The fields after the name, comma-separated; the state is the first
    // of them written in capitals only.
    std::string state;
    // Starts at the '#'. In "net: #3, reqid 1, INSTALLED, TUNNEL" the pieces "#3" and "reqid 1"
    // are passed over and INSTALLED is taken before TUNNEL is reached. "IKEv2" could not match
    // because of its small v. Without a match the state stays empty.
    std::size_t pos = colon + 2;
    while (pos < line.size()) {
      std::size_t comma = line.find(',', pos);
      const std::string_view field =
          core::TrimSpace(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (!field.empty() && field.front() != '#' &&
          std::all_of(field.begin(), field.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
        state = std::string(field);
        break;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      pos = comma + 1;
    }
    // A child line belongs to the IKE SA read last, so the lines must be taken in order; a child
    // before the first IKE SA is dropped.
    if (indent == 0) {
      sas.push_back({.name = name, .state = state, .children = {}});
    } else if (!sas.empty()) {
      sas.back().children.push_back({.name = name, .state = state});
    }
  }
  return sas;
}

// Both conditions must hold within one IKE SA, as several of the same name may be listed at once.
// An established SA does not count together with an installed child of another, and a child listed
// as REKEYING does not count by itself.
bool Established(const std::vector<ListedSA>& sas, const ConnNames& names) {
  return std::any_of(sas.begin(), sas.end(), [&](const ListedSA& sa) {
    return sa.name == names.connection && sa.state == "ESTABLISHED" &&
           std::any_of(sa.children.begin(), sa.children.end(),
                       [&](const ListedSA::Child& ch) { return ch.name == names.child && ch.state == "INSTALLED"; });
  });
}

// Four lines "retransmit 1" to "retransmit 4 of request" followed by the destroyed IKE SA give 4;
// the same lines without that end give 0. So does giving up with no retransmit logged, so 0 does
// not mean success.
int RetransmitsBeforeGivingUp(std::string_view output) {
  int retransmits = 0;
  bool gave_up = false;
  core::ForEachLine(output, [&](std::string_view line) {
    line = core::TrimSpace(line);
    // "[IKE] retransmit 4 of request with message ID 0"
    if (std::size_t at = line.find("] retransmit "); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + std::string_view("] retransmit ").size());
      int n = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      // The number must be followed directly by " of request", which keeps other messages that
      // mention a retransmit out of the count.
      if (ec == std::errc() && std::string_view(end, rest.data() + rest.size()).starts_with(" of request")) {
        // The log's number is already a running count, so the highest one is kept, not a sum.
        retransmits = std::max(retransmits, n);
      }
    }
    gave_up = gave_up || line.find("destroying IKE_SA in state CONNECTING") != std::string_view::npos;
  });
  return gave_up ? retransmits : 0;
}

}  // namespace quenzo::vpn
