// The firewall manager: the ordered filter, NAT and mangle rules and the
// address-list entries, kept in four settings files and applied to the host
// as one iptables-restore payload with the address lists' kernel sets.
//
// Every change is all or nothing. It is checked first (every value that
// reaches the host against its form, a chain and an action present, every
// condition enforceable: a refusal is ErrorKind::kInvalid and changes
// nothing), then made on a copy of the records.
// The copy goes through the record stores' commit: the settings files it
// changes are written first, then the host takes it:
//   1. the GeoIP sets the rules name (when there is a GeoIP member);
//   2. the address-list sets whose content changed are staged (new sets
//      created, existing ones filled under a temporary twin) and swapped in;
//      the manager remembers what it loaded, so sets that did not change
//      are left alone and the host's sets are listed only when that is not
//      known (the first apply, after a failure);
//   3. one `iptables-restore` replaces the mangle, nat and filter tables
//      whole;
// and only then the copy becomes the manager's records.
// When a step fails, what it changed is put back: the files written get
// their previous content back (a failed write puts back those written
// before it, and nothing reaches the host); iptables-restore commits
// each table at its COMMIT line, so the tables before the refused one get
// their content of the last payload this manager applied back; the sets get
// their old content, and the files and records stay as they were. (With no
// payload of its own applied yet after start, a change is tested with
// `iptables-restore --test` first.) The error names the rule on the line
// the host refused: "failed to apply iptables: rule filter-17: <output>:
// exit status 4".
//
// At construction the files are read (a damaged file is logged and kept
// aside at its next write), the default rules fill an empty filter or NAT
// list, and the records are applied; a rule the host refuses then is left
// out of the tables and logged by its id, so the others still protect the
// router. A stored rule the host refuses stays out of every later apply
// (one that a change does not touch and that the host refuses then joins
// it), so it never stops another change; the listing and the shell's print
// give the host's reason. A change that makes, edits, enables or disables
// that rule tries it again: refused once more, the change fails.
// A stored rule that fails its check (a file edited by hand, a condition
// this router cannot enforce) stays stored but is left out of every
// payload, never applied without a condition; the listing says why
// ("not_applied") and enabling it is refused.
//
// Locks: a change lock orders the changes (and Apply and renames) and is
// held across their host programs; the records lock guards the records and
// the encoded listings and is never held while a host program or a file
// write runs, so listings, counters and the summary never wait on
// iptables-restore or ipset (a listing runs its own iptables-save, the
// summary conntrack, without it). Only a change writes the records, under
// both locks, so an apply of the stored records (the start's, Apply, a role
// change's) reads them in place under the change lock alone, without a
// copy. The GeoIP member's lock may be taken while the change lock is held,
// never the reverse.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "firewall/address_sets.h"
#include "firewall/geoip_sets.h"
#include "firewall/rule_listing.h"
#include "firewall/rules.h"
#include "host/record_store.h"
#include "host/runner.h"

namespace quenzo::firewall {

class GeoIPManager;

inline constexpr const char* kDefaultFirewallFolder = "/etc/norvane-router/firewall";

struct FirewallOptions {
  // The folder of filter.json, nat.json, mangle.json and address_lists.json
  // (mode 0600, folder 0755); empty: kDefaultFirewallFolder.
  std::filesystem::path folder{};
  // The interface metadata file, read at every apply for the interfaces of
  // rules that name an interface list: the daemon's -meta path. Empty: the
  // default metadata path.
  std::string metadata_path{};
  // The GeoIP country manager; none: no country sets are loaded.
  std::shared_ptr<GeoIPSets> geoip{};
  // The links whose MSS is clamped (tunnels of another area), asked at every
  // apply; none: no such lines.
  std::function<std::vector<std::string>()> clamp_mss_links{};
  // False: the constructor only loads, and ApplyAtStart applies (the daemon
  // runs it beside the building of later areas).
  bool apply_when_built = true;
};

class FirewallManager {
 public:
  // Loads, adds the defaults, applies unless told not to; never fails
  // (problems are logged).
  explicit FirewallManager(host::CommandRunner& runner = host::DefaultRunner(), FirewallOptions options = {});
  FirewallManager(const FirewallManager&) = delete;
  FirewallManager& operator=(const FirewallManager&) = delete;

  // The start's apply, for a manager built with apply_when_built false: as
  // the constructor would have done it (problems are logged).
  void ApplyAtStart();

  // Applies the stored records again.
  core::Result<void> Apply();

  // --- Rules: one family per table ------------------------------------------
  // List: copies in order, packets and bytes from the live counters (one
  // `iptables-save -c`; the stored values when it fails).
  // Save: a rule whose id is stored replaces it and keeps its order; any
  // other is appended with order = count + 1 (an empty id becomes
  // "filter-<ns>", "nat-<ns>", "mangle-<ns>").
  // Delete: drops every rule with the id (none is no error), renumbers.
  // Move: "up" or "down" swaps with the neighbour; any other direction or a
  // rule at that end moves nothing; renumbers and applies all the same.
  // "rule not found" (kNotFound) for an id no rule has.
  // SetState: sets `disabled`; "rule not found" as for Move.
  std::vector<FilterRule> ListFilterRules();
  // The same listing as the API answers it, encoded (see rule_listing.h).
  RuleListing FilterRuleListing();
  core::Result<void> SaveFilterRule(FilterRule rule);
  core::Result<void> DeleteFilterRule(std::string_view id);
  core::Result<void> MoveFilterRule(std::string_view id, std::string_view direction);
  core::Result<void> SetFilterRuleState(std::string_view id, bool disabled);

  std::vector<NATRule> ListNATRules();
  RuleListing NATRuleListing();
  core::Result<void> SaveNATRule(NATRule rule);
  core::Result<void> DeleteNATRule(std::string_view id);
  core::Result<void> MoveNATRule(std::string_view id, std::string_view direction);
  core::Result<void> SetNATRuleState(std::string_view id, bool disabled);

  std::vector<MangleRule> ListMangleRules();
  RuleListing MangleRuleListing();
  core::Result<void> SaveMangleRule(MangleRule rule);
  core::Result<void> DeleteMangleRule(std::string_view id);
  core::Result<void> MoveMangleRule(std::string_view id, std::string_view direction);
  core::Result<void> SetMangleRuleState(std::string_view id, bool disabled);

  // --- Address lists ----------------------------------------------------------
  std::vector<AddressListEntry> ListAddressLists();
  // An empty id becomes "addrlist-<ns>"; the first entry with the id is
  // replaced, else the entry is appended. Refused (kInvalid): a name outside
  // its form, one that gives the set of another list's name ("a b" and
  // "a_b"), an address that is not IPv4.
  core::Result<void> SaveAddressListEntry(AddressListEntry entry);
  // Drops every entry with the id (none is no error).
  core::Result<void> DeleteAddressListEntry(std::string_view id);
  // "address list entry not found" (kNotFound) for an id no entry has.
  core::Result<void> SetAddressListEntryState(std::string_view id, bool disabled);

  // Why each stored rule the host does not have is not applied, by id: its
  // check's refusal (a value without its form, a condition this router
  // cannot enforce), the host's refusal, or an interface list that gives no
  // interface. Rules not named are applied (or disabled).
  using Reasons = std::map<std::string, std::string, std::less<>>;
  Reasons NotApplied();
  // The one rule's reason from NotApplied (its check passed when it was
  // saved): "" when it is applied, disabled or not stored. A change's
  // answer gives it, so a rule stored but not on the host is never answered
  // as applied.
  std::string NotAppliedReason(std::string_view id);
  // What the host holds of each applied rule, by id (HostWords): the words
  // the listings show.
  Reasons HostRuleWords();

  // --- Counters, summary, renames -------------------------------------------
  // `iptables -Z` (the filter table's counters); always succeeds, takes no lock.
  core::Result<void> ResetCounters();
  FirewallSummary GetSummary();
  // Rule interfaces (not interface lists, not negated names) equal to the
  // old name take the new one; applied when anything changed. When no rule
  // names the link, the rule set is applied again if it compiles otherwise
  // now (an interface list whose role moved with the link's metadata).
  // Failures are logged.
  void RenameInterface(std::string_view old_name, std::string_view new_name);
  // The interface roles changed (the metadata's notice): the rules are
  // applied again when their interface lists now give other interfaces
  // (a second LAN interface joins the LAN rules, a WAN link the default
  // masquerade), and nothing runs when they give the same. Failures are
  // logged.
  void RolesChanged();

  // The GeoIP country manager (NewFirewallManager always gives one), or null
  // when the member is none or another implementation; it never changes
  // after construction.
  GeoIPManager* GeoIP() const { return geoip_manager_; }

 private:
  struct State {
    std::vector<FilterRule> filter;
    std::vector<NATRule> nat;
    std::vector<MangleRule> mangle;
    std::vector<AddressListEntry> address_lists;
  };
  // Which settings files a change rewrites.
  enum Files : unsigned { kFilterFile = 1, kNATFile = 2, kMangleFile = 4, kAddressFile = 8, kAllFiles = 15 };

  void Load();
  // The mangle rules, from a file of either format (MangleFile).
  void LoadMangle();
  void AddDefaultRules();
  // The save step of a commit: the files among files, written in order.
  core::Result<void> SaveFiles(host::StoreSaves& saves, const State& next, unsigned files);
  // The country and preset references of an applied ruleset, and those
  // whose sets the apply made (they did not exist before).
  struct GeoUse {
    std::vector<std::string> named;
    std::vector<std::string> made;
  };
  // Brings the host in line with s (see the top of this file); at start,
  // rules the host refuses are left out instead of failing the apply. A
  // failed apply takes away the country sets it made. Without geo the
  // records are the stored ones and their countries are kept enabled at
  // once; with it the caller keeps or drops them when it knows whether the
  // change is stored.
  core::Result<void> ApplyState(const State& s, bool at_start, GeoUse* geo = nullptr);
  core::Result<void> ApplyStateOnce(const State& s, bool at_start, GeoUse& geo);
  // The ids of the rules of s that are new or differ from the stored ones
  // (order and counters aside), and the rule a save stores. Under the
  // change lock.
  std::set<std::string, std::less<>> ChangedRules(const State& s) const;
  // Publishes what an apply that took left (see apply_notes_ and
  // host_words_).
  void PublishApplied(Reasons notes, Reasons words);
  // Prepares, fills and swaps in the sets (see AddressSetSync) from what the
  // last apply loaded, or, when that is not known or does not hold any
  // more, from the host's list of sets. Undone on an error.
  core::Result<void> StageSets(AddressSetSync& sets, const std::vector<WantedSet>& wanted);
  // Runs mutate on a copy of the records, saves the copy's files, applies
  // it, and only then makes it the records (see the top of this file). The
  // caller holds the change lock, and lock (the records lock), which is let
  // go while the files are written and the host programs run; it is no
  // longer held on return.
  template <class F>
  core::Result<void> Change(std::unique_lock<std::mutex>& lock, unsigned files, F&& mutate);

  template <class Rule>
  std::vector<Rule> ListRules(std::vector<Rule> State::*list);
  template <class Rule>
  RuleListing EncodedListing(std::vector<Rule> State::*list, EncodedRules FirewallManager::*cache);
  // Clears the encoded listings; under the records lock.
  void ClearListings();
  template <class Rule>
  core::Result<void> SaveRule(std::vector<Rule> State::*list, unsigned file, Rule rule, std::string_view prefix);
  template <class Rule>
  core::Result<void> DeleteRule(std::vector<Rule> State::*list, unsigned file, std::string_view id);
  template <class Rule>
  core::Result<void> MoveRule(std::vector<Rule> State::*list, unsigned file, std::string_view id,
                              std::string_view direction);
  template <class Rule>
  core::Result<void> SetRuleState(std::vector<Rule> State::*list, unsigned file, std::string_view id, bool disabled);

  // Applies the stored records again when the roles now give a ruleset
  // other than the one last applied. The caller holds the change lock and
  // lock (the records lock), which is let go.
  core::Result<void> ApplyWhenRolesMoved(std::unique_lock<std::mutex>& lock);

  // The links of clamp_mss_links, or none.
  std::vector<std::string> ClampMssLinks() const;

  host::CommandRunner& runner_;
  const std::string metadata_path_;
  const std::function<std::vector<std::string>()> clamp_mss_links_;
  const std::shared_ptr<GeoIPSets> geoip_;
  GeoIPManager* const geoip_manager_;

  // Orders changes; held across their host programs.
  std::mutex change_mu_;
  // Guards state_ and the encoded listings; never held across a host
  // program or a file write.
  std::mutex mu_;
  State state_;
  host::RecordStore<std::vector<FilterRule>> filter_store_;
  host::RecordStore<std::vector<NATRule>> nat_store_;
  host::RecordStore<MangleFile> mangle_store_;
  host::RecordStore<std::vector<AddressListEntry>> address_store_;
  // What the last successful apply loaded, put back when a later one fails
  // half way (this and loaded_sets_: under the change lock).
  std::optional<std::string> last_payload_;
  // The rules the host refused, with its reason: left out of every apply
  // until a change touches them. Under the change lock.
  Reasons host_refused_;
  // The id of the rule a save in progress stores, changed or not: a save
  // asks the host again. Under the change lock.
  std::string resaved_;
  // What the last apply that took left out beyond the rules' checks: the
  // host's refusals ("refused by the host: ...") and the rules an interface
  // list gave no interface. Under the records lock; the listings show it.
  Reasons apply_notes_;
  // What the host holds of each applied rule (HostWords), by id, from the
  // last apply that took. Under the records lock; the listings show it.
  Reasons host_words_;
  // The encoded rule listings, dropped whenever the records change.
  EncodedRules filter_listing_;
  EncodedRules nat_listing_;
  EncodedRules mangle_listing_;
  // The address-list sets the last successful apply left on the host;
  // none when not known.
  std::optional<std::vector<WantedSet>> loaded_sets_;
};

}  // namespace quenzo::firewall

// Loading and saving of the stores, compiled once in firewall_manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::firewall::FilterRule>>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::firewall::NATRule>>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::firewall::MangleRule>>;
extern template class quenzo::host::RecordStore<quenzo::firewall::MangleFile>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::firewall::AddressListEntry>>;
