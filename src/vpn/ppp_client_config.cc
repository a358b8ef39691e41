/*
 * Checks dial-out client records and turns them into the text that pppd and xl2tpd read. Control
 * takes two steps: a Check function stops at the first field that breaks a rule, and the Render
 * functions later write the fields without looking at them again, so a record has to pass its
 * check before it is rendered. PPP profiles follow another rule: ProfileLines drops a value it
 * cannot write and goes on. PPPoE and PPTP passwords leave through ClientSecretEntries, while an
 * L2TP password goes into the client's own options file. Nothing here keeps state or touches the
 * disk.
 */
#include "vpn/ppp_client_config.h"

#include <algorithm>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "vpn/config_helpers.h"
#include "vpn/ppp_server_config.h"

namespace quenzo::vpn {
namespace {

core::Result<void> CheckName(std::string_view name) {
  if (!IsClientName(name)) {
    return core::Fail(core::Invalid("name: %q is not a client name (letters, digits, '.', '_', '-')", name));
  }
  return {};
}

// For values that may hold blanks because they are written through core::Quote. The field argument
// only labels the error.
core::Result<void> CheckQuoted(std::string_view field, std::string_view value) {
  if (!PPPSecrets::IsQuotable(value)) {
    // The value is not quoted back: it may be a password.
    return core::Fail(core::Invalid("%s: must be printable text without control characters", field));
  }
  return {};
}

// The PPTP and L2TP files show the profile name in their leading "#" line, where a line break
// would end the comment and turn the rest into an option. Blanks do no harm there, so they pass,
// and so does an empty name, which ProfileInEffect replaces.
core::Result<void> CheckProfileName(std::string_view profile) {
  if (core::HasControlChars(profile) || profile.size() > 64) {
    return core::Fail(core::Invalid("profile: must be at most 64 bytes without control characters"));
  }
  return {};
}

// The administrator's note: stored and listed, written into no file, held
// to the rule of every stored free text.
core::Result<void> CheckComment(std::string_view comment) {
  if (core::HasControlChars(comment)) {
    return core::Fail(core::Invalid("comment: must not contain line breaks or control characters"));
  }
  if (comment.size() > core::kMaxTextBytes) {
    return core::Fail(core::Invalid("comment: too long (%d bytes, at most %d)", comment.size(), core::kMaxTextBytes));
  }
  return {};
}

core::Result<void> CheckServer(std::string_view connect_to) {
  // An address and a host name are both accepted, and a name is judged by its form alone, without
  // a lookup. The host address test further down therefore applies only when the text parsed as an
  // address.
  const auto ip = core::ParseIP(connect_to);
  if (!ip && !core::IsHostName(connect_to)) {
    return core::Fail(core::Invalid("connect_to: %q is not a host name or an address", connect_to));
  }
  // A server is one host: a multicast, broadcast or unspecified address
  // would send the call's packets to every host or to none.
  if (ip && !core::IsHostAddress(*ip)) {
    return core::Fail(core::Invalid("connect_to: %q is not the address of a host", connect_to));
  }
  return {};
}

// A value written unquoted into a file: no blank, quote, backslash or
// control character.
bool IsWord(std::string_view s) {
  return !s.empty() && !core::HasControlChars(s) && s.find_first_of(" \t\"'\\") == std::string_view::npos;
}

}  // namespace

bool IsClientName(std::string_view name) { return core::IsSafeName(name, 64); }

core::Result<void> CheckPPPoEClient(const PPPoEInstance& c) {
  if (auto r = CheckName(c.name); !r) {
    return r;
  }
  if (!core::IsInterfaceName(c.interface)) {
    return core::Fail(core::Invalid("interface: invalid interface name %q", c.interface));
  }
  // The pairs point at the record's own strings, so no password is copied. A new field that is
  // written quoted belongs in this list.
  for (auto [field, value] : {std::pair{"username", &c.username}, std::pair{"password", &c.password},
                              std::pair{"service_name", &c.service_name}}) {
    if (auto r = CheckQuoted(field, *value); !r) {
      return r;
    }
  }
  // Both ends are allowed: 128 and 65535 pass, 127 and 65536 fail. RenderPPPoEPeers writes the
  // same number as mtu and mru.
  if (c.mtu < 128 || c.mtu > 65535) {
    return core::Fail(core::Invalid("mtu: %d is not between 128 and 65535", c.mtu));
  }
  if (auto r = CheckProfileName(c.profile); !r) {
    return r;
  }
  return CheckComment(c.comment);
}

core::Result<void> CheckPPTPClient(const PPTPInstance& c) {
  if (auto r = CheckName(c.name); !r) {
    return r;
  }
  // connect_to ends up inside the quoted pty command of the peers file without any escaping of its
  // own, so this check is what keeps it a single argument of pptp.
  if (auto r = CheckServer(c.connect_to); !r) {
    return r;
  }
  for (auto [field, value] : {std::pair{"username", &c.username}, std::pair{"password", &c.password}}) {
    if (auto r = CheckQuoted(field, *value); !r) {
      return r;
    }
  }
  if (auto r = CheckProfileName(c.profile); !r) {
    return r;
  }
  return CheckComment(c.comment);
}

core::Result<void> CheckL2TPClient(const L2TPInstance& c) {
  if (auto r = CheckName(c.name); !r) {
    return r;
  }
  if (auto r = CheckServer(c.connect_to); !r) {
    return r;
  }
  for (auto [field, value] : {std::pair{"username", &c.username}, std::pair{"password", &c.password},
                              std::pair{"ipsec_secret", &c.ipsec_secret}}) {
    if (auto r = CheckQuoted(field, *value); !r) {
      return r;
    }
  }
  if (auto r = CheckProfileName(c.profile); !r) {
    return r;
  }
  return CheckComment(c.comment);
}

// Used for the "#" line, for the profile lookup and for the fallback encryption line, so that all
// of them agree on what an empty profile means.
std::string ProfileInEffect(std::string_view profile) {
  return profile.empty() ? std::string(kDefaultEncryptionProfile) : std::string(profile);
}

// The result is never empty, since the encryption line comes first whatever else the profile
// holds.
std::vector<std::string> ProfileLines(const PPPProfile& p) {
  std::vector<std::string> out;
  // Letter case does not matter: "No" gives nomppe. An empty or unknown value counts as using
  // encryption and gives require-mppe-128.
  const std::string enc = core::ToLowerASCII(p.use_encryption);
  // pppd 2.4.9 has no option that offers MPPE without requiring it (it
  // refuses "mppe-128"): a profile that uses encryption requires it.
  out.emplace_back(enc == "no" ? "nomppe" : "require-mppe-128");
  if (!p.dns_servers.empty()) {
    // Walks the comma list piece by piece. For "a,, b" the commas at 1 and 2 give "a" and an empty
    // piece, then start is 3 and the rest trims to "b": two ms-dns lines, with the empty piece
    // skipped. A piece that is no single word is skipped too, without losing the others.
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = p.dns_servers.find(',', start);
      const std::string_view piece =
          core::TrimSpace(std::string_view(p.dns_servers)
                              .substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty() && IsWord(piece)) {
        out.push_back("ms-dns " + std::string(piece));
      }
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  // Both ends are needed for a line. A remote range counts by its first address only: local "a"
  // with remote "b - c" is cut at the dash, trimmed and written as "a:b". A remote that starts
  // with the dash leaves nothing, and no line is written.
  if (!p.local_address.empty() && !p.remote_address.empty()) {
    const std::string_view local = core::TrimSpace(p.local_address);
    std::string_view remote = p.remote_address;
    if (const std::size_t dash = remote.find('-'); dash != std::string_view::npos) {
      remote = remote.substr(0, dash);
    }
    remote = core::TrimSpace(remote);
    if (!local.empty() && !remote.empty() && IsWord(local) && IsWord(remote)) {
      out.push_back(std::string(local) + ":" + std::string(remote));
    }
  }
  return out;
}

// The password is left out: pppd looks it up in the secrets files by the user name written here.
std::string RenderPPPoEPeers(const PPPoEInstance& c) {
  std::string out;
  AppendLine(out, "# PPPoE Client: " + c.name);
  AppendLine(out, "plugin rp-pppoe.so " + c.interface);
  AppendLine(out, "user " + core::Quote(c.username));
  AppendLine(out, "noauth");
  AppendLine(out, "hide-password");
  if (c.default_route) {
    AppendLine(out, "defaultroute");
    AppendLine(out, "replacedefaultroute");
  }
  // pppd gives up after a number of failed attempts by default; maxfail 0 lifts that limit, so
  // persist keeps trying.
  if (c.auto_reconnect) {
    AppendLine(out, "persist");
    AppendLine(out, "maxfail 0");
  }
  AppendLine(out, core::Sprintf("mtu %d", c.mtu));
  AppendLine(out, core::Sprintf("mru %d", c.mtu));
  AppendLine(out, "usepeerdns");
  AppendLine(out, "noipdefault");
  AppendLine(out, "ipparam " + core::Quote(c.name));
  if (!c.service_name.empty()) {
    AppendLine(out, "rp_pppoe_service " + core::Quote(c.service_name));
  }
  AppendLine(out, "linkname " + c.name);
  return out;
}

std::string RenderPPTPPeers(const PPTPInstance& c, const std::optional<PPPProfile>& profile,
                            std::string_view options_file) {
  const std::string in_effect = ProfileInEffect(c.profile);
  std::string out;
  AppendLine(out, core::Sprintf("# PPTP Client: %s (Profile: %s)", c.name, in_effect));
  AppendLine(out, "pty \"pptp " + c.connect_to + " --nolaunchpppd\"");
  // This name and the remotename after it must match the client and server words of the entry from
  // ClientSecretEntries, or pppd finds no secret for the call.
  AppendLine(out, "name " + core::Quote(c.username));
  AppendLine(out, std::string("remotename ") + kPPTPServerName);
  if (profile) {
    for (const std::string& l : ProfileLines(*profile)) {
      AppendLine(out, l);
    }
  } else {
    // Reached only when the lookup found no profile, and the only place that reads require_mppe.
    // The condition groups as (other name or require_mppe): the default profile name without the
    // flag gives nomppe, every other case require-mppe-128.
    AppendLine(out,
               !core::EqualFoldASCII(in_effect, kDefaultProfile) || c.require_mppe ? "require-mppe-128" : "nomppe");
  }
  if (c.default_route) {
    AppendLine(out, "defaultroute");
    AppendLine(out, "replacedefaultroute");
  }
  if (c.auto_reconnect) {
    AppendLine(out, "persist");
    AppendLine(out, "maxfail 0");
  }
  AppendLine(out, "file " + std::string(options_file));
  AppendLine(out, "ipparam " + core::Quote(c.name));
  AppendLine(out, "linkname " + c.name);
  return out;
}

namespace {

// The settings of a client's LAC, in the order of its section. No LAC dials
// by itself: a client is dialled by its "c" command.
std::vector<std::pair<std::string_view, std::string>> LACSettings(const L2TPInstance& c,
                                                                  std::string_view options_file) {
  // One list feeds both the xl2tpd.conf section and the control pipe command, so a LAC added at
  // run time has the same settings as one read from the file.
  return {{"lns", c.connect_to},
          {"ppp debug", "yes"},
          {"pppoptfile", std::string(options_file)},
          {"length bit", "yes"},
          {"redial", "yes"}};
}

}  // namespace

// L2TPManager::TakeFiles compares this text before and after a change to decide which LACs to
// replace. A new connect_to changes it and ends up at xl2tpd; a new password does not, as it is
// only in the options file. The closing blank line separates sections that are joined together.
std::string RenderL2TPSection(const L2TPInstance& c, std::string_view options_file) {
  std::string out;
  AppendLine(out, "[lac " + c.name + "]");
  for (const auto& [key, value] : LACSettings(c, options_file)) {
    AppendLine(out, std::string(key) + " = " + value);
  }
  AppendLine(out, "");
  return out;
}

// Each setting ends with ";", the last one too, as in "a out1 lns=host;ppp debug=yes;" and so on.
// Values are not escaped, so none may contain a ";".
std::string L2TPAddCommand(const L2TPInstance& c, std::string_view options_file) {
  std::string out = "a " + c.name + " ";
  for (const auto& [key, value] : LACSettings(c, options_file)) {
    out += std::string(key) + "=" + value + ";";
  }
  return out;
}

// The result contains the password in plain text, so whoever writes it must keep the file private,
// as WriteOptions does with mode 0600.
std::string RenderL2TPOptions(const L2TPInstance& c, const std::optional<PPPProfile>& profile) {
  const std::string in_effect = ProfileInEffect(c.profile);
  std::string out;
  AppendLine(out, core::Sprintf("# L2TP Client: %s (Profile: %s)", c.name, in_effect));
  AppendLine(out, "name " + core::Quote(c.username));
  AppendLine(out, "password " + core::Quote(c.password));
  for (std::string_view l : {"ipcp-accept-local", "ipcp-accept-remote", "refuse-eap", "require-mschap-v2"}) {
    AppendLine(out, l);
  }
  if (profile) {
    for (const std::string& l : ProfileLines(*profile)) {
      AppendLine(out, l);
    }
  } else {
    // Without a stored profile the name alone decides, in any letter case.
    AppendLine(out, core::EqualFoldASCII(in_effect, kDefaultProfile) ? "nomppe" : "require-mppe-128");
  }
  for (std::string_view l : {"noccp", "noauth", "mtu 1410", "mru 1410"}) {
    AppendLine(out, l);
  }
  if (c.default_route) {
    AppendLine(out, "defaultroute");
    AppendLine(out, "replacedefaultroute");
  }
  AppendLine(out, "linkname " + c.name);
  return out;
}

// Keeps the order of the clients and does not merge them: two clients with the same user name give
// two entries. One that lacks a user name or a password gives none.
template <class R>
std::vector<SecretEntry> ClientSecretEntries(const std::vector<R>& clients, std::string_view server) {
  std::vector<SecretEntry> out;
  for (const R& c : clients) {
    if (!c.username.empty() && !c.password.empty()) {
      out.push_back({.client = c.username,
                     .server = std::string(server),
                     .secret = c.password,
                     .addresses = "*",
                     .form = SecretEntry::Form::kClient});
    }
  }
  return out;
}

// The template body is visible only in this source, so each record type needs its instantiation
// here and the matching extern line in the header, or callers fail to link.
template std::vector<SecretEntry> ClientSecretEntries(const std::vector<PPPoEInstance>&, std::string_view);
template std::vector<SecretEntry> ClientSecretEntries(const std::vector<PPTPInstance>&, std::string_view);

}  // namespace quenzo::vpn
