// The answer body of a rule listing, kept encoded while the rules stay as
// they are.
//
// A listing is the rules in order with their live counters. Encoding 10,000
// rules costs more than reading their counters back, so each rule's JSON is
// made once per change of the rules and cut around its two counters; a
// listing only writes the live counters into the cuts. The first listing
// after a change encodes while `iptables-save -c` runs. A rule that fails its
// check (a file edited by hand, or a condition this router cannot enforce)
// is never applied; its object ends with "not_applied": the reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "firewall/counters.h"
#include "firewall/rules.h"

namespace quenzo::firewall {

class EncodedRules {
 public:
  // Encodes the rules (FilterRule, NATRule, MangleRule); false, and nothing
  // kept, when a rule's JSON does not hold its counters as expected.
  template <class Rule>
  bool Build(const std::vector<Rule>& rules);

  bool built() const { return built_; }
  void Clear();

  // Exactly what the API writes for the rules after each took its packets
  // and bytes from `live` by its id (its stored ones when the id is not
  // there, or when live is null): compact JSON and one newline.
  std::string Body(const CounterTable* live) const;

 private:
  struct Piece {
    std::string id;
    std::string head;  // the JSON up to and including "packets":
    std::string tail;  // the JSON after the bytes' value
    RuleCounters stored;
  };
  std::vector<Piece> pieces_;
  std::size_t bytes_ = 0;
  bool built_ = false;
};

// An encoded answer body (what api::writeJSON sends as it is).
struct RuleListing {
  std::string body;
  std::string_view EncodedJSON() const { return body; }
};

}  // namespace quenzo::firewall
