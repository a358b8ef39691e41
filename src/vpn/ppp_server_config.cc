/*
 * Checks the PPP and IPsec servers' settings, supplies their defaults, and turns them into the
 * text and arguments that the daemons read. The renderers paste most values into lines as they
 * are, so a value must have passed its Check function first. ChooseProfile reduces a stored
 * profile to the addresses and DNS servers a PPP server needs, and the PPP renderers build on that
 * choice. AccountEntries writes server words that must equal the names the daemons' options give
 * pppd. Nothing here touches files or shared state: equal input gives equal output, which the
 * apply code needs to see that nothing changed.
 */
#include "vpn/ppp_server_config.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "vpn/config_helpers.h"

namespace quenzo::vpn {
namespace {

// Puts the field's name in front, as in "port: must be between 1 and 65535", so the client can
// tell which value was refused. The value itself is not repeated.
core::Error Bad(std::string_view field, std::string_view what) { return core::Invalid("%s: %s", field, what); }

// The texts end up in line-based files or stored records, so a control character is refused before
// the length is looked at. The length counts bytes, not characters: a text of exactly max bytes
// passes, and so does an empty one.
core::Result<void> CheckTextUpTo(std::string_view field, std::string_view text, std::size_t max = core::kMaxTextBytes) {
  if (core::HasControlChars(text)) {
    return core::Fail(Bad(field, "must not contain line breaks or control characters"));
  }
  if (text.size() > max) {
    return core::Fail(core::Invalid("%s: too long (%d bytes, at most %d)", field, text.size(), max));
  }
  return {};
}

bool IsIPv4(std::string_view text) {
  auto ip = core::ParseIP(text);
  return ip && ip->Is4();
}

// "a.b.c.d", "a.b.c.d-e.f.g.h" (blanks around '-' allowed) or pptpd's
// "a.b.c.d-N".
bool IsPool(std::string_view text) {
  // Only the form is checked, not the order of the two ends: PPTPDPool deals with a range that
  // runs backwards.
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return IsIPv4(text);
  }
  const std::string_view first = core::TrimSpace(text.substr(0, dash), " ");
  const std::string_view last = core::TrimSpace(text.substr(dash + 1), " ");
  if (!IsIPv4(first)) {
    return false;
  }
  if (IsIPv4(last)) {
    return true;
  }
  int n = -1;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  return ec == std::errc() && end == last.data() + last.size() && n >= 0 && n <= 255;
}

std::uint32_t V4(const core::IPAddress& a) {
  return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) | (std::uint32_t{a.bytes[2]} << 8) |
         a.bytes[3];
}

std::string Dotted(std::uint32_t v) {
  return core::Sprintf("%d.%d.%d.%d", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

}  // namespace

// Used for profile names and for an account's service, which lands as a bare word in the server
// column of the secrets files, so blanks and quotes must not get through.
bool IsPPPName(std::string_view text) { return core::IsSafeName(text, 64); }

// These are the profiles ChooseProfile falls back to and DeleteProfile refuses to remove. Their
// pools lie in different /24 blocks, so PPPoE and PPTP clients on the defaults do not get the same
// addresses.
std::vector<PPPProfile> BuiltInProfiles() {
  return {
      {.id = kDefaultProfile,
       .name = kDefaultProfile,
       .local_address = "10.10.10.1",
       .remote_address = "10.10.10.10-10.10.10.50",
       .dns_servers = "1.1.1.1,8.8.8.8",
       .use_encryption = "no",
       .only_one = true,
       .comment = "Default PPP profile for unencrypted/standard tunnels"},
      {.id = kDefaultEncryptionProfile,
       .name = kDefaultEncryptionProfile,
       .local_address = "10.10.20.1",
       .remote_address = "10.10.20.10-10.10.20.50",
       .dns_servers = "1.1.1.1,8.8.8.8",
       .use_encryption = "required",
       .only_one = true,
       .comment = "Default PPP profile with required MPPE-128 encryption"},
  };
}

PPPoEServerConfig DefaultPPPoEServer() {
  return {.service_name = "norvane-pppoe",
          .interface = "eth0",
          .default_profile = kDefaultProfile,
          .max_mtu = 1480,
          .max_mru = 1480};
}

PPTPServerConfig DefaultPPTPServer() {
  return {.port = 1723, .default_profile = kDefaultEncryptionProfile, .require_mppe = true};
}

L2TPServerConfig DefaultL2TPServer() { return {.port = 1701, .default_profile = kDefaultProfile, .use_ipsec = "no"}; }

IPSecServerConfig DefaultIPSecServer(std::string preshared_key) {
  return {.pool_address = "10.10.30.0/24",
          .preshared_key = std::move(preshared_key),
          .local_subnet = "0.0.0.0/0",
          .dns_servers = "1.1.1.1,8.8.8.8"};
}

// Stops at the first bad field and names it. Empty addresses and DNS servers pass, because
// ChooseProfile then uses its fallback values; SaveProfile has filled in the addresses before it
// calls this.
core::Result<void> CheckProfile(const PPPProfile& p) {
  if (!IsPPPName(p.name)) {
    return core::Fail(core::Invalid("name: %q is not a profile name (letters, digits, '.', '_', '-')", p.name));
  }
  if (auto r = CheckTextUpTo("id", p.id); !r) {
    return r;
  }
  if (!p.local_address.empty() && !IsIPv4(p.local_address)) {
    return core::Fail(core::Invalid("local_address: %q is not an IPv4 address", p.local_address));
  }
  // pppd gives this address to the router's end of every session: one no
  // link can hold (multicast, broadcast, 0.0.0.0/8) fails each call.
  if (const auto ip = core::ParseIP(p.local_address); !p.local_address.empty() && (!ip || !core::IsHostAddress(*ip))) {
    return core::Fail(core::Invalid("local_address: %q is not an address a link can hold", p.local_address));
  }
  if (!p.remote_address.empty() && !IsPool(p.remote_address)) {
    return core::Fail(core::Invalid("remote_address: %q is not an address or a range of addresses", p.remote_address));
  }
  if (!p.dns_servers.empty() &&
      !EachCommaPiece(p.dns_servers, [](std::string_view s) { return core::ParseIP(s).has_value(); })) {
    return core::Fail(core::Invalid("dns_servers: %q is not a list of addresses", p.dns_servers));
  }
  if (auto r = CheckTextUpTo("use_encryption", p.use_encryption, 64); !r) {
    return r;
  }
  return CheckTextUpTo("comment", p.comment);
}

// Name and password are held to the secrets writer's own test, so an account is refused here,
// before anything is stored, and not when the files are written. Empty names and passwords are
// turned away earlier, in SaveSecret.
core::Result<void> CheckSecret(const PPPSecret& s) {
  if (!PPPSecrets::IsQuotable(s.name)) {
    return core::Fail(Bad("name", "must be printable text without control characters"));
  }
  if (!PPPSecrets::IsQuotable(s.password)) {
    // The value is not quoted: it is a password.
    return core::Fail(Bad("password", "must be printable text without control characters"));
  }
  if (!s.service.empty() && !IsPPPName(s.service)) {
    return core::Fail(core::Invalid("service: %q is not a service word", s.service));
  }
  if (!s.profile.empty() && !IsPPPName(s.profile)) {
    return core::Fail(core::Invalid("profile: %q is not a profile name", s.profile));
  }
  if (!s.local_address.empty() && !IsIPv4(s.local_address)) {
    return core::Fail(core::Invalid("local_address: %q is not an IPv4 address", s.local_address));
  }
  // A single address, not a pool: it becomes the address word of the account's secrets line, and
  // an empty one becomes "*".
  if (!s.remote_address.empty() && !IsIPv4(s.remote_address)) {
    return core::Fail(core::Invalid("remote_address: %q is not an IPv4 address", s.remote_address));
  }
  if (auto r = CheckTextUpTo("id", s.id); !r) {
    return r;
  }
  if (auto r = CheckTextUpTo("caller_id", s.caller_id); !r) {
    return r;
  }
  return CheckTextUpTo("comment", s.comment);
}

core::Result<void> CheckPPPoEServer(const PPPoEServerConfig& c) {
  if (!core::IsInterfaceName(c.interface)) {
    return core::Fail(core::Invalid("interface: invalid interface name %q", c.interface));
  }
  if (c.service_name.empty()) {
    return core::Fail(Bad("service_name", "is required"));
  }
  if (auto r = CheckTextUpTo("service_name", c.service_name, 64); !r) {
    return r;
  }
  if (!IsPPPName(c.default_profile)) {
    return core::Fail(core::Invalid("default_profile: %q is not a profile name", c.default_profile));
  }
  // One test covers both limits, and the message then names the field at fault: an MTU of 1480
  // with an MRU of 70000 reports max_mru. When both are out of range, max_mtu is named. Zero is
  // accepted.
  if (c.max_mtu < 0 || c.max_mtu > 65535 || c.max_mru < 0 || c.max_mru > 65535) {
    return core::Fail(Bad(c.max_mtu < 0 || c.max_mtu > 65535 ? "max_mtu" : "max_mru", "must be between 0 and 65535"));
  }
  return {};
}

core::Result<void> CheckPPTPServer(const PPTPServerConfig& c) {
  if (c.port < 1 || c.port > 65535) {
    return core::Fail(Bad("port", "must be between 1 and 65535"));
  }
  if (!IsPPPName(c.default_profile)) {
    return core::Fail(core::Invalid("default_profile: %q is not a profile name", c.default_profile));
  }
  return {};
}

core::Result<void> CheckL2TPServer(const L2TPServerConfig& c) {
  if (c.port < 1 || c.port > 65535) {
    return core::Fail(Bad("port", "must be between 1 and 65535"));
  }
  if (!IsPPPName(c.default_profile)) {
    return core::Fail(core::Invalid("default_profile: %q is not a profile name", c.default_profile));
  }
  // The L2TP server runs without an IPsec connection of its own, so a value
  // that asks for one would claim a protection that is not there.
  if (!c.use_ipsec.empty() && !core::EqualFoldASCII(c.use_ipsec, "no")) {
    return core::Fail(Bad("use_ipsec",
                          "only \"no\": this router does not protect L2TP with IPsec; protect it with "
                          "an IPsec tunnel instead"));
  }
  // Both failures share one message, which leaves the value out because it is a secret.
  if (core::HasControlChars(c.ipsec_secret) || c.ipsec_secret.size() > core::kMaxTextBytes) {
    return core::Fail(Bad("ipsec_secret", "must be printable text of at most 256 bytes"));
  }
  return {};
}

core::Result<void> CheckIPSecServer(const IPSecServerConfig& c) {
  auto is_range = [](std::string_view s) {
    const std::size_t dash = s.find('-');
    if (dash != std::string_view::npos) {
      return core::ParseIP(core::TrimSpace(s.substr(0, dash))).has_value() &&
             core::ParseIP(core::TrimSpace(s.substr(dash + 1))).has_value();
    }
    return core::ParseCIDR(s).has_value();
  };
  // The value is parsed in trimmed pieces but written whole by RenderRWServer, so control
  // characters are looked for in the whole text first: a line break would start a new line in the
  // file.
  if (core::HasControlChars(c.pool_address) || !is_range(c.pool_address)) {
    return core::Fail(core::Invalid("pool_address: %q is not an address range", c.pool_address));
  }
  if (core::HasControlChars(c.local_subnet) ||
      !EachCommaPiece(c.local_subnet, [](std::string_view s) { return core::ParseCIDR(s).has_value(); })) {
    return core::Fail(core::Invalid("local_subnet: %q is not a list of address ranges", c.local_subnet));
  }
  if (core::HasControlChars(c.dns_servers) ||
      (!c.dns_servers.empty() &&
       !EachCommaPiece(c.dns_servers, [](std::string_view s) { return core::ParseIP(s).has_value(); }))) {
    return core::Fail(core::Invalid("dns_servers: %q is not a list of addresses", c.dns_servers));
  }
  // An empty key passes, so a disabled server can be saved without one. ApplyIPSec refuses to
  // enable the server until a key is set.
  if (!c.preshared_key.empty() && !PPPSecrets::IsQuotable(c.preshared_key)) {
    return core::Fail(Bad("preshared_key", "must be printable text without control characters"));
  }
  return {};
}

// Maps accounts to secrets lines in the order given. An account "anna" with service "L2TP" and no
// remote address becomes client "anna", server "l2tpd", addresses "*".
std::vector<SecretEntry> AccountEntries(const std::vector<PPPSecret>& accounts) {
  std::vector<SecretEntry> out;
  for (const PPPSecret& a : accounts) {
    // Leaving the line out is what disables an account: pppd finds no secret for the name at its
    // next authentication.
    if (a.disabled) {
      continue;
    }
    std::string server = a.service;
    // Only the comparison ignores case. The words chosen below must stay equal to the names in the
    // options ("name pptpd", "name = l2tpd", "name pppoe"), because pppd matches the server column
    // against its own name. A service not listed here is written as the user typed it.
    const std::string lower = core::ToLowerASCII(server);
    if (server.empty() || lower == "any") {
      server = "*";
    } else if (lower == "pptp") {
      server = "pptpd";
    } else if (lower == "l2tp") {
      server = "l2tpd";
    } else if (lower == "pppoe") {
      server = "pppoe";
    }
    out.push_back({.client = a.name,
                   .server = std::move(server),
                   .secret = a.password,
                   .addresses = a.remote_address.empty() ? "*" : a.remote_address,
                   .form = SecretEntry::Form::kServer});
  }
  return out;
}

// Tries the named profile, then the fallback profile, and keeps the literal fallbacks when neither
// exists, so a server whose profile was deleted still gets usable addresses and no error. Each
// empty field of the profile found also leaves its fallback in place.
ProfileChoice ChooseProfile(const std::map<std::string, PPPProfile, std::less<>>& profiles, std::string_view name,
                            std::string_view fallback_profile, std::string_view fallback_local,
                            std::string_view fallback_pool) {
  ProfileChoice c{.local = std::string(fallback_local), .pool = std::string(fallback_pool)};
  auto it = profiles.find(name);
  if (it == profiles.end()) {
    it = profiles.find(fallback_profile);
  }
  if (it == profiles.end()) {
    return c;
  }
  const PPPProfile& p = it->second;
  if (!p.local_address.empty()) {
    c.local = p.local_address;
  }
  if (!p.remote_address.empty()) {
    c.pool = p.remote_address;
  }
  if (!p.dns_servers.empty()) {
    const std::size_t comma = p.dns_servers.find(',');
    const std::string_view first = core::TrimSpace(std::string_view(p.dns_servers).substr(0, comma));
    if (!first.empty()) {
      c.dns1 = std::string(first);
    }
    if (comma != std::string::npos) {
      std::string_view rest = std::string_view(p.dns_servers).substr(comma + 1);
      const std::string_view second = core::TrimSpace(rest.substr(0, rest.find(',')));
      if (!second.empty()) {
        c.dns2 = std::string(second);
      }
    }
  }
  return c;
}

std::string PoolStart(std::string_view pool) {
  const std::size_t dash = pool.find('-');
  return std::string(dash == std::string_view::npos ? pool : core::TrimSpace(pool.substr(0, dash)));
}

// Rewrites a range into the form pptpd reads, where only the last byte may vary within a piece. A
// single address stays one, and text whose ends are not both IPv4 addresses is returned unchanged.
std::string PPTPDPool(std::string_view pool) {
  const std::size_t dash = pool.find('-');
  if (dash == std::string_view::npos) {
    return std::string(core::TrimSpace(pool));
  }
  auto first = core::ParseIP(core::TrimSpace(pool.substr(0, dash)));
  auto last = core::ParseIP(core::TrimSpace(pool.substr(dash + 1)));
  if (!first || !last || !first->Is4() || !last->Is4()) {
    return std::string(pool);  // already pptpd's "a.b.c.d-N"
  }
  std::uint32_t from = V4(*first);
  const std::uint32_t to = V4(*last);
  // A range that runs backwards shrinks to its first address; otherwise the loop would write a
  // piece whose end lies below its start.
  if (to < from) {
    return Dotted(from);
  }
  // One "a.b.c.d-N" piece per /24 block.
  std::string out;
  while (true) {
    const std::uint32_t block_end = std::min(to, from | 0xFFU);
    if (!out.empty()) {
      out += ",";
    }
    out += Dotted(from);
    if (block_end != from) {
      out += core::Sprintf("-%d", block_end & 0xFFU);
    }
    if (block_end == to) {
      return out;
    }
    from = block_end + 1;
  }
}

// ApplyPPPoE compares this text with the options file byte for byte, so any change to a line or to
// the order makes it restart a running server, which ends its sessions.
std::string RenderPPPoEServerOptions(const ProfileChoice& p) {
  std::string out;
  for (std::string_view line : {"auth", "require-chap", "login", "lcp-echo-interval 10", "lcp-echo-failure 2"}) {
    AppendLine(out, line);
  }
  AppendLine(out, "ms-dns " + p.dns1);
  AppendLine(out, "ms-dns " + p.dns2);
  for (std::string_view line : {"netmask 255.255.255.0", "default-mru", "default-asyncmap", "proxyarp"}) {
    AppendLine(out, line);
  }
  // The name that accounts meant for the PPPoE service carry as server.
  AppendLine(out, "name pppoe");
  return out;
}

// ApplyPPPoE also compares these arguments, in this order, with those of the running process, so a
// new or moved argument counts as a change and restarts the server. The pid file passed with -X is
// the one StartPPPoE waits for and StopPPPoE reads.
std::vector<std::string> PPPoEServerArgs(const PPPoEServerConfig& c, const ProfileChoice& p,
                                         std::string_view options_file, std::string_view pid_file) {
  std::vector<std::string> args = {"-I", c.interface,          "-L", p.local,
                                   "-R", PoolStart(p.pool),    "-N", "50",
                                   "-S", c.service_name,       "-O", std::string(options_file),
                                   "-X", std::string(pid_file)};
  if (c.one_session_per_host) {
    args.emplace_back("-x");
    args.emplace_back("1");
  }
  return args;
}

std::string RenderPPTPDConf(const ProfileChoice& p) {
  std::string out;
  // Must name the file that ApplyPPTP writes with RenderPPTPDOptions' text, since pptpd hands this
  // path to pppd for each call.
  AppendLine(out, "option /etc/ppp/pptpd-options");
  AppendLine(out, "logwtmp");
  AppendLine(out, "localip " + p.local);
  AppendLine(out, "remoteip " + PPTPDPool(p.pool));
  return out;
}

std::string RenderPPTPDOptions(const PPTPServerConfig& c, const ProfileChoice& p) {
  std::string out;
  for (std::string_view line : {"name pptpd", "refuse-pap", "refuse-chap", "refuse-mschap", "require-mschap-v2"}) {
    AppendLine(out, line);
  }
  // MPPE takes its keys from the MS-CHAP exchange, so it depends on the require-mschap-v2 line
  // above. Switched off, the line stays as a comment, and the text still differs enough for
  // ApplyPPTP to see the change.
  AppendLine(out, c.require_mppe ? "require-mppe-128" : "# require-mppe-128");
  AppendLine(out, "ms-dns " + p.dns1);
  AppendLine(out, "ms-dns " + p.dns2);
  for (std::string_view line : {"proxyarp", "nodefaultroute", "lock", "nobsdcomp", "novj", "novjccomp", "nologfd"}) {
    AppendLine(out, line);
  }
  return out;
}

// The pool goes in whole, as xl2tpd reads a range with a dash. The name is set here and not in the
// pppd options, and options_file must be the path where ApplyL2TP writes
// RenderXl2tpdServerOptions' text.
std::string RenderXl2tpdServerSection(const ProfileChoice& p, std::string_view options_file) {
  std::string out;
  AppendLine(out, "[lns default]");
  AppendLine(out, "ip range = " + p.pool);
  AppendLine(out, "local ip = " + p.local);
  for (std::string_view line :
       {"require chap = yes", "refuse pap = yes", "require authentication = yes", "name = l2tpd"}) {
    AppendLine(out, line);
  }
  AppendLine(out, "pppoptfile = " + std::string(options_file));
  AppendLine(out, "length bit = yes");
  return out;
}

std::string RenderXl2tpdServerOptions(const ProfileChoice& p) {
  std::string out;
  AppendLine(out, "require-mschap-v2");
  AppendLine(out, "ms-dns " + p.dns1);
  AppendLine(out, "ms-dns " + p.dns2);
  // An MTU of 1400 leaves 100 bytes below Ethernet's 1500 for the outer IP, UDP, L2TP and PPP
  // headers, so full packets need not be fragmented.
  for (std::string_view line : {"auth", "mtu 1400", "mru 1400", "proxyarp", "nodefaultroute"}) {
    AppendLine(out, line);
  }
  return out;
}

// Builds a swanctl file with a connection, its address pool and its secret. The name in "pools =
// rw-pool" must match the section under pools, and swanctl takes a section as an IKE secret
// because its name starts with "ike". The braces are spread over several lists of lines, so a
// level added in one has to be closed in a later one.
std::string RenderRWServer(const IPSecServerConfig& c) {
  std::string out;
  for (std::string_view line :
       {"connections {", "    rw-server {", "        local_addrs = %any", "        pools = rw-pool", "        local {",
        "            auth = psk", "            id = %any", "        }", "        remote {", "            auth = psk",
        "        }", "        children {", "            rw-net {"}) {
    AppendLine(out, line);
  }
  AppendLine(out, "                local_ts = " + c.local_subnet);
  AppendLine(out, "                esp_proposals = aes256gcm128-sha256-modp2048,aes256-sha256-modp2048");
  for (std::string_view line : {"            }", "        }", "    }", "}", "pools {", "    rw-pool {"}) {
    AppendLine(out, line);
  }
  AppendLine(out, "        addrs = " + c.pool_address);
  AppendLine(out, "        dns = " + c.dns_servers);
  for (std::string_view line : {"    }", "}", "secrets {", "    ike-rw {"}) {
    AppendLine(out, line);
  }
  // Quoted, so that a blank, '#' or brace in the key stays part of the value. The key stands in
  // clear text here, which is why ApplyIPSec writes the file with mode 0600.
  AppendLine(out, "        secret = " + core::Quote(c.preshared_key));
  AppendLine(out, "    }");
  AppendLine(out, "}");
  return out;
}

}  // namespace quenzo::vpn
