// IPsec site-to-site tunnels without state: the names strongSwan knows a
// tunnel by, the checks of every value that reaches swanctl's file, the
// file itself, and the reading of "swanctl --list-sas".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vpn/records.h"

namespace quenzo::vpn {

// Blanks trimmed, every character other than an ASCII letter, digit, '-'
// or '_' replaced by one '_' (a multi-byte character by one); "tunnel1"
// when nothing is left.
std::string SanitizeConnName(std::string_view name);

// The connection's and its child SA's names in strongSwan.
struct ConnNames {
  std::string connection;
  std::string child;
};
ConnNames NamesOf(const IPSecConnection& c);
// For a name without a stored record.
ConnNames NamesOf(std::string_view name);

// Fills the defaults of a save and the two selector forms.
void FillConnectionDefaults(IPSecConnection& c);

// The checks of a save; each error is kInvalid and names its field. Every
// value written unquoted is an address, an identity, a proposal list or a
// selector of its own form, with no line break, brace, '#' or quote; the
// key is quoted and may hold any printable character.
core::Result<void> CheckConnection(const IPSecConnection& c);

// /etc/swanctl/conf.d/tunnels.conf for the enabled tunnels.
std::string RenderTunnels(const std::vector<IPSecConnection>& connections);

// One IKE SA of "swanctl --list-sas" with its child SAs.
struct ListedSA {
  std::string name;
  std::string state;  // "ESTABLISHED", "CONNECTING", ...
  struct Child {
    std::string name;
    std::string state;  // "INSTALLED", "REKEYING", ...
  };
  std::vector<Child> children;
};
std::vector<ListedSA> ParseListSAs(std::string_view output);

// True when the listing holds an established IKE SA of the connection with
// an installed child SA of the child's name.
bool Established(const std::vector<ListedSA>& sas, const ConnNames& names);

// From the log of "swanctl --initiate": how often charon sent its request
// again before it gave up on a peer that never answered ("retransmit 4 of
// request ...", then the IKE SA destroyed while still connecting); 0 when
// the exchange ended otherwise.
int RetransmitsBeforeGivingUp(std::string_view output);

}  // namespace quenzo::vpn
