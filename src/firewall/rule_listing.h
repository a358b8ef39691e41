// The answer body of a rule listing, kept encoded while the rules stay as
// they are.
//
// A listing is the rules in order with their live counters. Encoding 10,000
// rules costs more than reading their counters back, so each rule's JSON is
// made once per change of the rules and cut around its two counters; a
// listing only writes the live counters into the cuts. The first listing
// after a change encodes while `iptables-save -c` runs. A rule that fails its
// check (a file edited by hand, or a condition this router cannot enforce),
// that the host refused, or that an interface list gives no interface, is
// not applied; its object ends with "not_applied": the reason. An enabled
// rule the host holds ends with "host": the words of its line there (as
// HostWords gives them), so the screen shows what the host does.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/counters.h"
#include "firewall/rules.h"

namespace quenzo::firewall {

class EncodedRules {
 public:
  // Encodes the rules (FilterRule, NATRule, MangleRule) with what the last
  // apply left by id for the enabled ones: notes (the host's refusals, lists
  // without interfaces) and the host's words; false, and nothing kept, when
  // a rule's JSON does not hold its counters as expected.
  using ByID = std::map<std::string, std::string, std::less<>>;
  template <class Rule>
  bool Build(const std::vector<Rule>& rules, const ByID& notes = {}, const ByID& host = {});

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

// An encoded answer body (what api::WriteJSON sends as it is).
struct RuleListing {
  std::string body;
  std::string_view EncodedJSON() const { return body; }
};

}  // namespace quenzo::firewall
