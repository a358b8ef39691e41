// The PPP dial-out clients without state: the checks that keep every value
// one word or one quoted text of the pppd or xl2tpd file it reaches (so no
// value can add an option or a line), and the files text for text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vpn/ppp_secrets.h"
#include "vpn/records.h"

namespace quenzo::vpn {

// The name a PPTP client's peers file gives the server (remotename), by which
// pppd finds the client's line in chap-secrets.
inline constexpr const char* kPPTPServerName = "PPTP";

// A client's name: part of file paths, of pon's arguments and of xl2tpd's
// sections: 1 to 64 letters, digits, '-', '_' and '.', not starting with
// '.' or '-'.
bool IsClientName(std::string_view name);

// The checks of a save (after the defaults); errors are kInvalid and name
// their field.
core::Result<void> CheckPPPoEClient(const PPPoEInstance& c);
core::Result<void> CheckPPTPClient(const PPTPInstance& c);
core::Result<void> CheckL2TPClient(const L2TPInstance& c);

// The lines a PPP profile gives a peers or options file: the encryption
// line, the "ms-dns" lines and the "local:remote" line; values that are no
// single word are left out.
std::vector<std::string> ProfileLines(const PPPProfile& p);

// /etc/ppp/peers/NAME of a PPPoE client. After the lines pppd needs comes
// "linkname NAME": pppd then keeps its pid (and its link's name) in
// /run/ppp-NAME.pid, by which the client is hung up and its link found.
std::string RenderPPPoEPeers(const PPPoEInstance& c);
// /etc/ppp/peers/NAME of a PPTP client, with the lines of its profile (or
// the fallback line when there is none), reading options_file (the pptp
// package's /etc/ppp/options.pptp) too.
std::string RenderPPTPPeers(const PPTPInstance& c, const std::optional<PPPProfile>& profile,
                            std::string_view options_file);
// The client's "[lac NAME]" section of xl2tpd.conf.
std::string RenderL2TPSection(const L2TPInstance& c, std::string_view options_file);
// The same LAC as xl2tpd's control pipe adds it: "a NAME key=value;...".
std::string L2TPAddCommand(const L2TPInstance& c, std::string_view options_file);
// /etc/ppp/options.l2tpd.NAME.
std::string RenderL2TPOptions(const L2TPInstance& c, const std::optional<PPPProfile>& profile);

// The profile name in effect: the record's, or "default-encryption".
std::string ProfileInEffect(std::string_view profile);

// The secrets lines of the clients with a user name and a password, in the
// dial-out form: for the server word given ("*" for any, as PPPoE's; "PPTP",
// the remotename of PPTP's peers files), any address.
template <class R>
std::vector<SecretEntry> ClientSecretEntries(const std::vector<R>& clients, std::string_view server);
extern template std::vector<SecretEntry> ClientSecretEntries(const std::vector<PPPoEInstance>&, std::string_view);
extern template std::vector<SecretEntry> ClientSecretEntries(const std::vector<PPTPInstance>&, std::string_view);

}  // namespace quenzo::vpn
