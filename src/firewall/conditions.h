// The conditions of a rule beyond its addresses, ports, interfaces,
// connection states, marks, address lists and countries (match.h): MAC,
// packet size, TTL, time of day, rate limits, TCP flags and the others.
//
// A rule is applied with every condition it holds or not at all: each field
// is turned into its iptables words here, or the rule is refused with an
// ErrorKind::kInvalid error that names the field and says why. Fields with
// no faithful match on this router (layer-7 patterns, TLS host names,
// port-scan detection, ...) are always refused. The same function checks a
// rule before it is stored and gives the compiler its words, so what is
// accepted is exactly what is compiled.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "firewall/rules.h"

namespace quenzo::firewall {

struct Conditions {
  // The protocol the line matches: the rule's own (lower-cased, "tcp",
  // "udp" or "icmp" for their numbers), else the one its conditions need
  // (ports and TCP conditions tcp, ICMP options icmp); "" for any.
  std::string protocol;
  // The words after the match words of match.h, each after one blank.
  std::string words;
};

// Some conditions are known only in some chains (a source MAC not after
// routing): the rule's chain is checked with them.
core::Result<Conditions> RuleConditions(const FilterRule& rule);
core::Result<Conditions> RuleConditions(const NATRule& rule);
core::Result<Conditions> RuleConditions(const MangleRule& rule);

// A rule's chain as the payload names it: upper-cased, srcnat POSTROUTING
// and dstnat PREROUTING.
std::string PayloadChain(std::string_view chain);

// The words of one bridge-port pair (either may be empty; "!" negates):
// "-m physdev --physdev-in a --physdev-out b", "" for none.
std::string BridgePortWords(std::string_view in, std::string_view out);

}  // namespace quenzo::firewall
