// The ruleset compiler: the three rule lists become one iptables-restore
// payload that replaces the mangle, nat and filter tables whole.
//
// Layout: the sections mangle, nat, filter, each with its table line, its
// built-in chains (policy ACCEPT, zero counters), the custom chains its rules
// name (in the order first met, disabled rules included), the lines of its
// enabled rules in list order and "COMMIT". Every line of a rule carries the
// comment "id:<rule id>", by which counters and refusals are traced back.
//
// A rule whose values do not have their forms (forms.h) gives no line and
// declares nothing; stored rules were checked when saved, so this only
// catches files edited by hand.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "firewall/match.h"
#include "firewall/rules.h"

namespace quenzo::firewall {

// A compiled ruleset and where its lines came from.
struct CompiledRuleset {
  std::string payload;
  // One per payload line: the id of the rule that wrote it (its rule line,
  // or the chain declaration it was the first to need), "" for the rest.
  std::vector<std::string> line_ids;
  // Rules left out because a value does not have its form, with the reason.
  std::vector<std::pair<std::string, core::Error>> malformed;
  // Enabled rules that pass their check but give the host no line, and why
  // (an interface list whose role no interface has).
  std::vector<std::pair<std::string, std::string>> no_lines;
  // The address-list references of the enabled rules that compiled (source,
  // destination and target lists), as written, repeats included.
  std::vector<std::string> list_references;
  // The GeoIP references of those rules (source, then destination).
  std::vector<std::string> geo_references;
};

// Compiles the three lists. Rules whose id is in left_out contribute
// nothing (used at start, for rules the host refused). The mangle table ends
// with the MSS clamping lines of clamp_mss_links (ClampMssLines).
CompiledRuleset CompileRuleset(const std::vector<FilterRule>& filter, const std::vector<NATRule>& nat,
                               const std::vector<MangleRule>& mangle, const InterfaceRoles& roles,
                               const std::set<std::string, std::less<>>& left_out = {},
                               const std::vector<std::string>& clamp_mss_links = {});

// What the host holds of each rule that has a line: the words of its first
// line after the chain, without the id comment ("-p tcp --dport 22 -j
// DROP"), by rule id. A rule that stops after its setting shows the setting
// and the accept that stops ("... -j MARK --set-mark 7 -j ACCEPT"). The
// listing shows them, so the screen says what the host matches and does.
std::map<std::string, std::string, std::less<>> HostWords(const CompiledRuleset& compiled);

// For each link (tunnels of other areas): forwarded TCP SYNs leaving through
// it get their MSS clamped to the path MTU. The line carries no rule comment:
// it is the rule the link's owner adds and deletes by this same spec. Names
// that are no interface names give no line.
std::vector<std::string> ClampMssLines(const std::vector<std::string>& links);

// The payload line (1-based) that iptables-restore's message blames:
// "Error occurred at line: 19" or "line 19: RULE_APPEND failed ..."; 0 when
// it names none.
int FailingLine(std::string_view output);

// After a restore of `failed` stopped at failing_line (0: it named none),
// the payload that gives back the previous content of every table that may
// have been committed: iptables-restore commits each table at its COMMIT
// line, so the tables ending before the failing line went in. Only those
// whose content differs from `previous` are given; "" when none.
std::string RollbackPayload(std::string_view failed, std::string_view previous, int failing_line);

}  // namespace quenzo::firewall
