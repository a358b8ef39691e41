/*
 * Checks WireGuard values, renders them for wg-quick and wg, and reads live peer state back from
 * the dump of wg. The functions keep no state and run no program: they take values and return
 * text, argument lists or errors. Stored or typed values are meant to pass the checks before they
 * reach a renderer, since the renderers write them out as they are. CleanEndpoint links the
 * directions: it brings endpoints to the one form that CheckPeer accepts, that is rendered, and
 * that the parsed dump holds.
 */
#include "vpn/wireguard_config.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/validate.h"
#include "vpn/config_helpers.h"
#include "vpn/wireguard_keys.h"

namespace quenzo::vpn {
namespace {

// A decimal integer of digits only, within int64.
bool ReadDecimal(std::string_view text, std::int64_t& out) {
  // On any failure out keeps its old value, so a caller may rely on what it put there before.
  if (text.empty()) {
    return false;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so comparing end with the end of the
  // text is what refuses "80x". It does accept a minus sign, hence the test of the first
  // character; a plus sign it refuses itself.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') {
    return false;
  }
  out = v;
  return true;
}

// A decimal number that takes the whole field, else 0.
template <class T>
T ReadWhole(std::string_view field) {
  // T decides the range: for an unsigned type a leading minus is refused and gives 0, as do an
  // empty field, trailing characters and a number too large for T.
  T v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  return ec == std::errc() && end == field.data() + field.size() ? v : T{0};
}

// The two parts are views into the text that was split, so they are valid only as long as that
// text. bracketed records that the host stood in square brackets, which are not part of host.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};

// host:port in the standard form: an IPv6 host in square brackets, no other
// brackets anywhere, and a host without brackets holds no colon.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: in "[::1]:80"
  // it is the one after the bracket. The check that follows also means the text isn't empty, which
  // the later front() needs.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view port = text.substr(colon + 1);
  // Catches "[::1]" without a port, where the last colon lies inside the brackets and the "port"
  // would be "1]".
  if (port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    // The closing bracket must stand directly before the colon, so "[::1]x:80" is refused.
    if (close == std::string_view::npos || close + 1 != colon) {
      return std::nullopt;
    }
    const std::string_view host = text.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
    return HostPort{host, port, true};
  }
  const std::string_view host = text.substr(0, colon);
  // More than one colon without brackets is ambiguous: "::1" could be an address or a host with
  // port 1, so it is no host:port here.
  if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{host, port, false};
}

// For free text such as names and comments. RenderInterfaceConfig writes these into a "#" line,
// and a line break in them would end the comment and start a new line of the configuration.
core::Result<void> CheckText(std::string_view field, std::string_view text) {
  if (core::HasControlChars(text)) {
    return core::Fail(core::Invalid("%s: must not contain line breaks or control characters", field));
  }
  if (auto len = core::CheckTextLength(field, text); !len) {
    // The kind is set to kInvalid so that a text that is too long counts as a bad value;
    // RefusalStatus answers 500 for kinds it doesn't list.
    return core::Fail(std::move(len).error().WithKind(core::ErrorKind::kInvalid));
  }
  return {};
}

// An empty key passes only when it is optional. A key that is present must be well formed in
// either case.
core::Result<void> CheckKey(std::string_view field, std::string_view key, bool required) {
  if (key.empty() && !required) {
    return {};
  }
  if (!IsWireGuardKey(key)) {
    // The value is never quoted: it may be a secret.
    return core::Fail(core::Invalid("%s: not a WireGuard key (32 bytes in base64)", field));
  }
  return {};
}

// Both ends are allowed values.
core::Result<void> CheckRange(std::string_view field, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) {
    return core::Fail(core::Invalid("%s: %d is not between %d and %d", field, v, lo, hi));
  }
  return {};
}

// An address list as wg-quick reads it: ranges separated by commas.
core::Result<void> CheckRangeList(std::string_view field, std::string_view text) {
  if (core::HasControlChars(text)) {
    return core::Fail(core::Invalid("%s: must not contain line breaks or control characters", field));
  }
  // Each item is checked after trimming, so spaces around the commas are fine. One bad item
  // refuses the whole list and is named in the error.
  for (const std::string& part : RangeListItems(text)) {
    if (!core::ParseCIDR(part)) {
      return core::Fail(core::Invalid("%s: %q is not an address with its prefix length", field, part));
    }
  }
  return {};
}

// An endpoint host as CleanEndpoint leaves it: an IPv4 address, an IPv6
// address in square brackets, or a host name.
bool IsEndpointHost(std::string_view host) {
  // A size above 2 rules out "[]". Inside brackets only an IPv6 address counts; an IPv4 address in
  // brackets is refused.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto ip = core::ParseIP(host.substr(1, host.size() - 2));
    return ip && !ip->Is4();
  }
  // A bare IPv6 address is refused here and not tried as a host name: without brackets, adding
  // ":port" to it would give an address with one more group.
  if (auto ip = core::ParseIP(host)) {
    return ip->Is4();
  }
  return core::IsHostName(host);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.append(sep);
    }
    out.append(items[i]);
  }
  return out;
}

// Gives the one text used in both the configuration file and the arguments for wg. It is empty
// when there is no host, even if a port is set, and the callers then leave the endpoint out.
std::string EndpointText(std::string_view address, std::int64_t port) {
  auto [host, p] = CleanEndpoint(address, port);
  if (host.empty()) {
    return {};
  }
  return p > 0 ? core::Sprintf("%s:%d", host, p) : host;
}

}  // namespace

// Empty items are kept: "a, ,b" gives "a", "" and "b". CheckRangeList therefore gets to see a
// stray comma instead of having it dropped here.
std::vector<std::string> RangeListItems(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(
        core::TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) {
      return out;
    }
    start = comma + 1;
  }
}

// Returns the host without its port, and the port apart. A port found in the text wins over the
// argument, which is only the fallback: "gw:51820" with 0 gives "gw" and 51820, while "gw" with
// 51820 gives the same. IPv6 hosts come back in square brackets. It only tidies; whether the host
// is valid is for CheckPeer to say.
std::pair<std::string, std::int64_t> CleanEndpoint(std::string_view text, std::int64_t port) {
  std::string_view t = core::TrimSpace(text);
  // "(none)" is what wg prints for a peer without an endpoint. The port argument is dropped too,
  // as a port without a host means nothing.
  if (t.empty() || t == "(none)") {
    return {"", 0};
  }
  // A bare IPv6 address would lose its last group as a "port" below.
  if (auto ip = core::ParseIP(t); ip && !ip->Is4()) {
    return {"[" + std::string(t) + "]", port};
  }
  // Removes ports until none is left, as the text may carry more than one. "gw:51820:1000" first
  // loses ":1000" in the lower branch, since two colons are no host:port, and then ":51820" in the
  // upper one. The leftmost port is read last and wins, giving "gw" and 51820. Each round that
  // continues shortens t, so the loop ends.
  while (true) {
    if (auto hp = SplitHostPort(t)) {
      std::int64_t p = 0;
      // A port that is empty, 0 or no number leaves the earlier value in place, yet is cut off all
      // the same: "gw:" becomes "gw" with the port from the argument.
      if (ReadDecimal(hp->port, p) && p > 0) {
        port = p;
      }
      if (hp->bracketed) {
        return {"[" + std::string(hp->host) + "]", port};
      }
      t = hp->host;
      continue;
    }
    const std::size_t colon = t.rfind(':');
    // Text that starts with a bracket but is no proper host:port is left whole, because its last
    // colon may belong to the address.
    if (colon != std::string_view::npos && t.front() != '[') {
      std::int64_t p = 0;
      if (ReadDecimal(t.substr(colon + 1), p) && p > 0) {
        port = p;
        t = t.substr(0, colon);
        continue;
      }
    }
    break;
  }
  return {std::string(t), port};
}

bool IsWireGuardKey(std::string_view text) { return DecodeKey(text).has_value(); }

// Reports the first value that fails, in the order of the checks, with the field's name at the
// start of the message. Both keys may be empty; the name, port and MTU may not be left unset.
core::Result<void> CheckInterface(const WireGuardInterface& iface) {
  if (!core::IsInterfaceName(iface.name)) {
    return core::Fail(core::Invalid("name: invalid interface name %q", iface.name));
  }
  // 0 is refused, so a default port must have been filled in before this call, as AddInterface in
  // the shell does.
  if (auto r = CheckRange("listen_port", iface.listen_port, 1, 65535); !r) {
    return r;
  }
  // 0 doesn't pass as "not set" here, although RenderInterfaceConfig would skip such an MTU.
  if (auto r = CheckRange("mtu", iface.mtu, 68, 65535); !r) {
    return r;
  }
  if (auto r = CheckKey("private_key", iface.private_key, false); !r) {
    return r;
  }
  if (auto r = CheckKey("public_key", iface.public_key, false); !r) {
    return r;
  }
  if (!iface.address.empty()) {
    if (auto r = CheckRangeList("address", iface.address); !r) {
      return r;
    }
  }
  return CheckText("comment", iface.comment);
}

// Expects the endpoint as CleanEndpoint returns it, host and port apart. A typed "gw:51820" in
// endpoint_address is no valid host and would be refused.
core::Result<void> CheckPeer(const WireGuardPeer& peer) {
  if (!core::IsInterfaceName(peer.interface)) {
    return core::Fail(core::Invalid("interface: invalid interface name %q", peer.interface));
  }
  if (auto r = CheckKey("public_key", peer.public_key, true); !r) {
    return r;
  }
  if (auto r = CheckText("name", peer.name); !r) {
    return r;
  }
  if (auto r = CheckText("comment", peer.comment); !r) {
    return r;
  }
  // An unset list is accepted and so is an empty one; only ranges that are present are checked.
  if (peer.allowed_ips) {
    for (const std::string& range : *peer.allowed_ips) {
      if (core::HasControlChars(range) || !core::ParseCIDR(range)) {
        return core::Fail(core::Invalid("allowed_ips: %q is not an address with its prefix length", range));
      }
    }
  }
  if (!peer.endpoint_address.empty() && !IsEndpointHost(peer.endpoint_address)) {
    return core::Fail(core::Invalid("endpoint_address: %q is not an address or host name", peer.endpoint_address));
  }
  // Starts at 0, unlike the listen port, because a peer without a known endpoint has none.
  if (auto r = CheckRange("endpoint_port", peer.endpoint_port, 0, 65535); !r) {
    return r;
  }
  if (auto r = CheckRange("persistent_keepalive", peer.persistent_keepalive, 0, 65535); !r) {
    return r;
  }
  return CheckKey("preshared_key", peer.preshared_key, false);
}

core::Result<void> CheckClientConfigValues(std::string_view private_key, std::string_view address,
                                           std::string_view endpoint, std::string_view dns) {
  if (auto r = CheckKey("private_key", private_key, false); !r) {
    return r;
  }
  if (!address.empty()) {
    if (auto r = CheckRangeList("address", address); !r) {
      return r;
    }
  }
  if (!endpoint.empty()) {
    // Stricter than CleanEndpoint: the text must already be host:port. The control character test
    // comes first, so such text counts as not splittable and gets the same error.
    auto hp = core::HasControlChars(endpoint) ? std::nullopt : SplitHostPort(endpoint);
    std::int64_t port = 0;
    // SplitHostPort took the brackets off, but IsEndpointHost accepts IPv6 only with them, so they
    // are put back for the check.
    const std::string host = hp && hp->bracketed ? "[" + std::string(hp->host) + "]" : std::string(hp ? hp->host : "");
    if (!hp || !IsEndpointHost(host) || !ReadDecimal(hp->port, port) || port < 1 || port > 65535) {
      return core::Fail(core::Invalid("endpoint: %q is not host:port", endpoint));
    }
  }
  if (!dns.empty()) {
    if (core::HasControlChars(dns)) {
      return core::Fail(core::Invalid("dns: must not contain line breaks or control characters"));
    }
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = dns.find(',', start);
      const std::string_view part =
          core::TrimSpace(dns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // wg-quick takes search domains as well as server addresses in its DNS line, so a host name
      // passes too.
      if (!core::ParseIP(part) && !core::IsHostName(part)) {
        return core::Fail(core::Invalid("dns: %q is not an address or search domain", part));
      }
      if (comma == std::string_view::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  return {};
}

// Writes the file in the form wg-quick reads, with the private key and preshared keys in plain
// text, so the result has to be handled as a secret. It checks nothing itself. An optional value
// that isn't set loses its whole line instead of being written empty.
std::string RenderInterfaceConfig(const WireGuardInterface& iface, const std::vector<WireGuardPeer>& peers) {
  std::string out;
  AppendLine(out, "# WireGuard Interface: " + iface.name);
  if (!iface.comment.empty()) {
    AppendLine(out, "# Comment: " + iface.comment);
  }
  AppendLine(out, "[Interface]");
  AppendLine(out, "PrivateKey = " + iface.private_key);
  if (!iface.address.empty() && iface.address != "0.0.0.0/0") {
    AppendLine(out, "Address = " + iface.address);
  }
  AppendLine(out, core::Sprintf("ListenPort = %d", iface.listen_port));
  if (iface.mtu > 0) {
    AppendLine(out, core::Sprintf("MTU = %d", iface.mtu));
  }
  // wg-quick adds no routes for the peers' allowed addresses: routing is
  // the routing area's business.
  AppendLine(out, "Table = off");
  AppendLine(out, "");
  for (const WireGuardPeer& peer : peers) {
    // The list may hold peers of all interfaces. Disabled ones stay out of the file, which is how
    // disabling takes effect at the next start from it.
    if (peer.interface != iface.name || peer.disabled) {
      continue;
    }
    AppendLine(out, "# Peer: " + peer.name);
    AppendLine(out, "[Peer]");
    AppendLine(out, "PublicKey = " + peer.public_key);
    if (peer.allowed_ips && !peer.allowed_ips->empty()) {
      AppendLine(out, "AllowedIPs = " + Join(*peer.allowed_ips, ", "));
    }
    if (std::string endpoint = EndpointText(peer.endpoint_address, peer.endpoint_port); !endpoint.empty()) {
      AppendLine(out, "Endpoint = " + endpoint);
    }
    if (peer.persistent_keepalive > 0) {
      AppendLine(out, core::Sprintf("PersistentKeepalive = %d", peer.persistent_keepalive));
    }
    if (!peer.preshared_key.empty()) {
      AppendLine(out, "PresharedKey = " + peer.preshared_key);
    }
    AppendLine(out, "");
  }
  return out;
}

// Builds the file for the far end, so the roles are swapped: the router's interface becomes the
// [Peer] and only its public key is written. That key must be filled in by now, as nothing here
// derives it.
std::string RenderClientConfig(const WireGuardInterface& iface, std::string_view client_private_key,
                               std::string_view client_address, std::string_view server_endpoint,
                               std::string_view dns) {
  // Without an endpoint a visible placeholder is written together with the real listen port, so
  // only the host remains to be filled in.
  const std::string endpoint =
      server_endpoint.empty() ? core::Sprintf("YOUR_ROUTER_IP:%d", iface.listen_port) : std::string(server_endpoint);
  std::string out;
  AppendLine(out, "[Interface]");
  AppendLine(out, core::Sprintf("PrivateKey = %s", client_private_key));
  AppendLine(out, core::Sprintf("Address = %s", client_address));
  AppendLine(out, core::Sprintf("DNS = %s", dns.empty() ? std::string_view("1.1.1.1, 8.8.8.8") : dns));
  AppendLine(out, "");
  AppendLine(out, "[Peer]");
  AppendLine(out, "PublicKey = " + iface.public_key);
  AppendLine(out, "Endpoint = " + endpoint);
  // The client sends all its IPv4 and IPv6 traffic through the tunnel. The keepalive of 25 seconds
  // below keeps a NAT on the client's side from forgetting the connection.
  AppendLine(out, "AllowedIPs = 0.0.0.0/0, ::/0");
  AppendLine(out, "PersistentKeepalive = 25");
  return out;
}

// Arguments for "wg set", without the program name. They are separate list elements, so no value
// needs quoting. Values that aren't set add neither their keyword nor an argument.
std::vector<std::string> LivePeerArgs(const WireGuardPeer& peer, std::string_view psk_file) {
  std::vector<std::string> args = {"set", peer.interface, "peer", peer.public_key};
  if (peer.allowed_ips && !peer.allowed_ips->empty()) {
    args.emplace_back("allowed-ips");
    // Joined without spaces, since wg expects the whole list as a single argument.
    args.push_back(Join(*peer.allowed_ips, ","));
  }
  if (std::string endpoint = EndpointText(peer.endpoint_address, peer.endpoint_port); !endpoint.empty()) {
    args.emplace_back("endpoint");
    args.push_back(std::move(endpoint));
  }
  if (peer.persistent_keepalive > 0) {
    args.emplace_back("persistent-keepalive");
    args.push_back(std::to_string(peer.persistent_keepalive));
  }
  // The path of a file and not the key: wg reads a preshared key from a file, which keeps it out
  // of the process list. The file must exist when the command runs.
  if (!psk_file.empty()) {
    args.emplace_back("preshared-key");
    args.emplace_back(psk_file);
  }
  return args;
}

std::string FormatTrafficBytes(std::uint64_t bytes) {
  if (bytes < 1024) {
    return core::Sprintf("%d B", bytes);
  }
  static constexpr std::string_view kUnits = "KMGTPE";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  std::uint64_t div = 1024;
  // Goes up one unit while at least 1024 of the current one fit. For 1048576 the first division
  // gives 1024, so the unit becomes M and the result "1.0 MiB"; 1536 stays at "1.5 KiB". The test
  // on the unit stops at E, where div is 2^60 and still fits in 64 bits.
  while (unit + 1 < kUnits.size() && bytes / div >= 1024) {
    div *= 1024;
    ++unit;
  }
  value /= static_cast<double>(div);
  char buf[64];
  // Rounding comes after the unit was chosen, so 1048575 is shown as "1024.0 KiB".
  std::snprintf(buf, sizeof buf, "%.1f %ciB", value, kUnits[unit]);
  return buf;
}

// Zero or less means that no handshake has happened; wg reports 0 for that.
std::string FormatHandshake(std::int64_t handshake_unix, std::int64_t now_unix) {
  if (handshake_unix <= 0) {
    return "Never";
  }
  // A handshake later than now, as after a clock change, counts as age 0 and never as a negative
  // one.
  const std::int64_t age = now_unix > handshake_unix ? now_unix - handshake_unix : 0;
  // An age of 3725 seconds gives 1, 2 and 5, so "1h2m5s ago". Hours aren't turned into days: two
  // days read "48h0m0s ago".
  const std::int64_t h = age / 3600;
  const std::int64_t m = age % 3600 / 60;
  const std::int64_t s = age % 60;
  if (h > 0) {
    return core::Sprintf("%dh%dm%ds ago", h, m, s);
  }
  if (m > 0) {
    return core::Sprintf("%dm%ds ago", m, s);
  }
  return core::Sprintf("%ds ago", s);
}

// Reads the output of "wg show all dump" into a map by interface name and then public key. Lines
// it can't use are skipped without an error, so empty output gives an empty map.
LivePeers ParseShowAllDump(std::string_view output) {
  LivePeers live;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::vector<std::string_view> fields = core::SplitFields(line);
    // With "all", each line starts with the interface name, and a peer's line then has nine
    // fields. The exact count also ensures that the indexes below exist.
    if (fields.size() != 9) {
      continue;  // an interface's own line, or noise
    }
    LivePeer peer;
    // The dump has host and port in one field, so the port argument is 0 and the port comes from
    // the text. The result has the same form as a saved endpoint, with IPv6 in brackets.
    auto [host, port] = CleanEndpoint(fields[3] == "(none)" ? std::string_view() : fields[3], 0);
    peer.endpoint_address = std::move(host);
    peer.endpoint_port = port;
    // A field that is no number becomes 0, which FormatHandshake shows as "Never". The third
    // field, the preshared key, isn't copied into the result.
    peer.latest_handshake = ReadWhole<std::int64_t>(fields[5]);
    peer.rx_bytes = ReadWhole<std::uint64_t>(fields[6]);
    peer.tx_bytes = ReadWhole<std::uint64_t>(fields[7]);
    // The fields are views into the output, so the keys are copied into strings that the map owns.
    // A second line for the same pair replaces the first.
    live[std::string(fields[0])][std::string(fields[1])] = std::move(peer);
  }
  return live;
}

// Works on its own copy of the text and replaces every occurrence of each secret, for messages
// that may repeat a key.
std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty text is found at every position, so without this skip an unset key would fill the
    // message with replacements and the loop wouldn't end.
    if (secret.empty()) {
      continue;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "(hidden)");
      // 8 is the length of "(hidden)". The search goes on behind the replacement; a secret such as
      // "hidden" would otherwise be found inside it again and again. If the replacement text
      // changes, this number must change with it.
      at += 8;
    }
  }
  return text;
}

}  // namespace quenzo::vpn
