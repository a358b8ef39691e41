// The firewall manager's changes and listings: the rule families, the
// address lists, the counters, the summary and interface renames.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/address_sets.h"
#include "firewall/compiler.h"
#include "firewall/conntrack.h"
#include "firewall/counters.h"
#include "firewall/firewall_manager.h"
#include "firewall/forms.h"
#include "firewall/geoip_manager.h"
#include "firewall/set_names.h"
#include "logging/log_store.h"
#include "network/metadata.h"

namespace quenzo::firewall {

namespace {

// Returns the first element with the id, or null. It needs only an id member, so the address-list
// methods use it too. The pointer goes into the vector and holds only until that vector grows,
// loses elements or is replaced, which is why changes search the copy again instead of carrying
// over a pointer into state_.
template <class Rule>
Rule* FindRule(std::vector<Rule>& list, std::string_view id) {
  for (auto& r : list) {
    if (r.id == id) {
      return &r;
    }
  }
  return nullptr;
}

// Sets order to the position, counted from 1: when the second of 1, 2, 3 is erased, the rest read
// 1, 3 and become 1, 2. SaveRule's size + 1 for an appended rule continues this numbering.
template <class Rule>
void Renumber(std::vector<Rule>& list) {
  Int n = 0;
  for (auto& r : list) {
    r.order = ++n;
  }
}

}  // namespace

template <class F>
core::Result<void> FirewallManager::Change(std::unique_lock<std::mutex>& lock, unsigned files, F&& mutate) {
  // Filled by ApplyState and used only after the commit, because the countries a new ruleset names
  // may be kept only once that ruleset is stored.
  GeoUse geo;
  // A failed apply put the tables and sets back itself and dropped the
  // country sets it made; the commit puts the files back. The records lock
  // is let go while the files are written and the host programs run.
  auto r = host::CommitStoresReleasing(
      lock, state_, std::forward<F>(mutate),
      [&](host::StoreSaves& saves, const State& next) { return SaveFiles(saves, next, files); },
      [&](const State& next) { return ApplyState(next, /*at_start=*/false, &geo); });
  // The records are what they were, so the encoded listings still match them and are kept.
  if (!r) {
    return r;
  }
  // Must come before the unlock: a listing that took the records lock in between would find the
  // old encoding still built and answer with the rules from before the change.
  ClearListings();
  lock.unlock();
  // Runs without the records lock, so listings do not wait on it, but still under the caller's
  // change lock, so no other change comes between the commit and this call.
  if (geoip_) {
    geoip_->KeepForRules(geo.named);
  }
  return {};
}

// All three go even when one family changed: the encodings also hold the apply notes and host
// words, and an apply covers the three tables together.
void FirewallManager::ClearListings() {
  filter_listing_.Clear();
  nat_listing_.Clear();
  mangle_listing_.Clear();
}

FirewallManager::Reasons FirewallManager::NotApplied() {
  Reasons out;
  std::lock_guard lock(mu_);
  auto add = [&](const auto& rules) {
    for (const auto& r : rules) {
      // The check's refusal goes before a note of the last apply and is reported for a disabled
      // rule too, while a note counts only for an enabled one. Since emplace keeps the first
      // entry, an id found twice shows the reason met first, in the order filter, nat, mangle.
      if (auto c = CheckRule(r); !c) {
        out.emplace(r.id, c.error().Message());
      } else if (auto it = apply_notes_.find(r.id); it != apply_notes_.end() && !r.disabled) {
        out.emplace(r.id, it->second);
      }
    }
  };
  add(state_.filter);
  add(state_.nat);
  add(state_.mangle);
  return out;
}

// Reads only the notes of the last apply and does not run CheckRule, unlike NotApplied. The text
// is copied under the lock because a later apply may replace the notes.
std::string FirewallManager::NotAppliedReason(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = apply_notes_.find(id);
  return it == apply_notes_.end() ? std::string() : it->second;
}

FirewallManager::Reasons FirewallManager::HostRuleWords() {
  std::lock_guard lock(mu_);
  return host_words_;
}

// --- Rule families ------------------------------------------------------------

template <class Rule>
std::vector<Rule> FirewallManager::ListRules(std::vector<Rule> State::*list) {
  // The copies are made while iptables-save runs, which no lock waits on.
  std::vector<Rule> out;
  core::Result<CounterTable> counters;
  {
    // The order of these two declarations matters. Locals are destroyed in reverse, so at the
    // closing brace the records lock is released first and only then the thread is joined;
    // swapped, the lock would be held until iptables-save ends. The join also makes counters safe
    // to read after the block.
    std::jthread reader([&] { counters = ReadRuleCounters(runner_); });
    std::lock_guard lock(mu_);
    out = state_.*list;
  }
  // Without live counters the copies go out with the packets and bytes that were stored.
  if (!counters) {
    return out;
  }
  for (auto& r : out) {
    // A rule the table has no line for, such as one that is not on the host, keeps its stored
    // values.
    if (auto it = counters->find(r.id); it != counters->end()) {
      r.packets = it->second.packets;
      r.bytes = it->second.bytes;
    }
  }
  return out;
}

template <class Rule>
RuleListing FirewallManager::EncodedListing(std::vector<Rule> State::*list, EncodedRules FirewallManager::*cache) {
  // After a change the rules are encoded while iptables-save runs; the
  // records lock is not held while it is waited for.
  core::Result<CounterTable> counters;
  {
    // Declared before the lock for the same reason as in ListRules: the lock goes first, then the
    // join waits for iptables-save.
    std::jthread reader([&] { counters = ReadRuleCounters(runner_); });
    std::lock_guard lock(mu_);
    // An encoding left by an earlier listing is used again, so without a change in between only
    // the counters are new.
    if (!(this->*cache).built()) {
      (void)(this->*cache).Build(state_.*list, apply_notes_, host_words_);
    }
  }
  // Taken anew because the join above ran without it, and held until the body is made, since a
  // change could otherwise clear the encoding while Body reads it.
  std::unique_lock lock(mu_);
  // A change published meanwhile dropped the encoding: made again.
  const bool built = (this->*cache).built() || (this->*cache).Build(state_.*list, apply_notes_, host_words_);
  if (built) {
    return RuleListing{(this->*cache).Body(counters ? &*counters : nullptr)};
  }
  // Not expected: the counters are members of every rule. Encoded whole.
  std::vector<Rule> out = state_.*list;
  // out is a copy of its own, so filling in the counters and encoding it need not hold up others.
  lock.unlock();
  if (counters) {
    for (auto& r : out) {
      if (auto it = counters->find(r.id); it != counters->end()) {
        r.packets = it->second.packets;
        r.bytes = it->second.bytes;
      }
    }
  }
  return RuleListing{core::json::EncodeBody(out)};
}

template <class Rule>
core::Result<void> FirewallManager::SaveRule(std::vector<Rule> State::*list, unsigned file, Rule rule,
                                             std::string_view prefix) {
  // The id is made before the check and the lookup, so a new rule passes through the same steps as
  // one that came with an id, and resaved_ is never empty during a save.
  if (rule.id.empty()) {
    rule.id = core::UnixNanoID(prefix);
  }
  // Checked before a lock is taken: a refused rule neither waits for a running change nor touches
  // the records.
  if (auto c = CheckRule(rule); !c) {
    return c;
  }
  // Methods that need both locks take change_mu_ first and mu_ second; the reverse order in one of
  // them could deadlock with the others.
  std::lock_guard change(change_mu_);
  // Saved again as it is stored, a rule the host refused is tried again.
  resaved_ = rule.id;
  std::unique_lock lock(mu_);
  // The lambda moves rule into the copy, so it can run only once, and rule must not be read after
  // the move; saved points at the stored rule for the last check.
  auto done = Change(lock, file, [&](State& next) -> core::Result<void> {
    auto& rules = next.*list;
    const Rule* saved = nullptr;
    if (Rule* old = FindRule(rules, rule.id)) {
      // Taken over before the old rule is overwritten, as the order that came with the request
      // does not count: an edit leaves the rule in its place.
      rule.order = old->order;
      *old = std::move(rule);
      saved = old;
    } else {
      // With three rules stored the new one gets order 4, whatever order it came with.
      rule.order = static_cast<Int>(rules.size()) + 1;
      saved = &rules.emplace_back(std::move(rule));
    }
    // What the rule means beside the others: the chain it sits in reached,
    // its action one the chains that reach it take.
    return CheckInList(state_.*list, rules, *saved);
  });
  // Cleared after success and failure alike, and while the change lock is still held, so the next
  // change does not take this id for one being saved.
  resaved_.clear();
  return done;
}

template <class Rule>
core::Result<void> FirewallManager::DeleteRule(std::vector<Rule> State::*list, unsigned file, std::string_view id) {
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  return Change(lock, file, [&](State& next) -> core::Result<void> {
    auto& rules = next.*list;
    // Erasing nothing is not an error: the change still goes on, and the stored rules are saved
    // and applied again.
    std::erase_if(rules, [&](const Rule& r) { return r.id == id; });
    Renumber(rules);
    return {};
  });
}

template <class Rule>
core::Result<void> FirewallManager::MoveRule(std::vector<Rule> State::*list, unsigned file, std::string_view id,
                                             std::string_view direction) {
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  // Looked up in the records first, so an unknown id writes no file and runs no host program. Both
  // locks are held up to the copy, so the lookup inside the change finds the rule and its pointer
  // needs no null check.
  if (FindRule(state_.*list, id) == nullptr) {
    return core::Fail(core::NotFound("rule not found"));
  }
  return Change(lock, file, [&](State& next) -> core::Result<void> {
    auto& rules = next.*list;
    // The vector is contiguous, so the distance from its first element is the index.
    std::size_t i = static_cast<std::size_t>(FindRule(rules, id) - rules.data());
    // The bounds keep the swap inside the list: of three rules, the one at index 0 does not go up,
    // and the one at index 2 does not go down because 2 + 1 < 3 is false.
    if (direction == "up" && i > 0) {
      std::swap(rules[i], rules[i - 1]);
    } else if (direction == "down" && i + 1 < rules.size()) {
      std::swap(rules[i], rules[i + 1]);
    }
    // The swap carries the order values along, so two neighbours stand as 3, 2 until they are
    // numbered again by position.
    Renumber(rules);
    return {};
  });
}

template <class Rule>
core::Result<void> FirewallManager::SetRuleState(std::vector<Rule> State::*list, unsigned file, std::string_view id,
                                                 bool disabled) {
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  // Points into state_ and is used only before Change, which replaces the records.
  const Rule* rule = FindRule(state_.*list, id);
  if (rule == nullptr) {
    return core::Fail(core::NotFound("rule not found"));
  }
  // A rule read from a file that fails its check is never applied;
  // enabling it would answer success for a rule the host never gets.
  if (auto c = CheckRule(*rule); !disabled && !c) {
    return core::Fail(core::Invalid("rule %s cannot be enabled: %s", id, c.error().Message()));
  }
  return Change(lock, file, [&](State& next) -> core::Result<void> {
    // Cannot be null: the id was found above and the copy is made from the same records.
    FindRule(next.*list, id)->disabled = disabled;
    return {};
  });
}

// The public methods of each family only bind what belongs together: the list, its file bit, its
// listing cache and its id prefix. The bit must match the list, or a change would be applied
// without its settings file being rewritten.
std::vector<FilterRule> FirewallManager::ListFilterRules() { return ListRules(&State::filter); }
RuleListing FirewallManager::FilterRuleListing() {
  return EncodedListing(&State::filter, &FirewallManager::filter_listing_);
}
core::Result<void> FirewallManager::SaveFilterRule(FilterRule rule) {
  return SaveRule(&State::filter, kFilterFile, std::move(rule), "filter");
}
core::Result<void> FirewallManager::DeleteFilterRule(std::string_view id) {
  return DeleteRule(&State::filter, kFilterFile, id);
}
core::Result<void> FirewallManager::MoveFilterRule(std::string_view id, std::string_view direction) {
  return MoveRule(&State::filter, kFilterFile, id, direction);
}
core::Result<void> FirewallManager::SetFilterRuleState(std::string_view id, bool disabled) {
  return SetRuleState(&State::filter, kFilterFile, id, disabled);
}

std::vector<NATRule> FirewallManager::ListNATRules() { return ListRules(&State::nat); }
RuleListing FirewallManager::NATRuleListing() { return EncodedListing(&State::nat, &FirewallManager::nat_listing_); }
core::Result<void> FirewallManager::SaveNATRule(NATRule rule) {
  return SaveRule(&State::nat, kNATFile, std::move(rule), "nat");
}
core::Result<void> FirewallManager::DeleteNATRule(std::string_view id) { return DeleteRule(&State::nat, kNATFile, id); }
core::Result<void> FirewallManager::MoveNATRule(std::string_view id, std::string_view direction) {
  return MoveRule(&State::nat, kNATFile, id, direction);
}
core::Result<void> FirewallManager::SetNATRuleState(std::string_view id, bool disabled) {
  return SetRuleState(&State::nat, kNATFile, id, disabled);
}

std::vector<MangleRule> FirewallManager::ListMangleRules() { return ListRules(&State::mangle); }
RuleListing FirewallManager::MangleRuleListing() {
  return EncodedListing(&State::mangle, &FirewallManager::mangle_listing_);
}
core::Result<void> FirewallManager::SaveMangleRule(MangleRule rule) {
  return SaveRule(&State::mangle, kMangleFile, std::move(rule), "mangle");
}
core::Result<void> FirewallManager::DeleteMangleRule(std::string_view id) {
  return DeleteRule(&State::mangle, kMangleFile, id);
}
core::Result<void> FirewallManager::MoveMangleRule(std::string_view id, std::string_view direction) {
  return MoveRule(&State::mangle, kMangleFile, id, direction);
}
core::Result<void> FirewallManager::SetMangleRuleState(std::string_view id, bool disabled) {
  return SetRuleState(&State::mangle, kMangleFile, id, disabled);
}

// --- Address lists ------------------------------------------------------------

std::vector<AddressListEntry> FirewallManager::ListAddressLists() {
  std::lock_guard lock(mu_);  // no host program: the entries as stored
  return state_.address_lists;
}

core::Result<void> FirewallManager::SaveAddressListEntry(AddressListEntry entry) {
  if (entry.id.empty()) {
    entry.id = core::UnixNanoID("addrlist");
  }
  if (auto c = CheckAddressListEntry(entry); !c) {
    return c;
  }
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  // Two names that give one set would fill it with each other's addresses.
  const std::string set = GetIPSetName(entry.name);
  // Entries with the same name are members of one list and pass, and the entry being replaced is
  // skipped, so a list's only entry can be renamed to a name that gives the same set. The result
  // still holds in the change, as both locks are held up to the copy.
  for (const auto& e : state_.address_lists) {
    if (e.id != entry.id && e.name != entry.name && GetIPSetName(e.name) == set) {
      return core::Fail(core::Invalid("invalid name %q: the list %q has the same set %s", entry.name, e.name, set));
    }
  }
  return Change(lock, kAddressFile, [&](State& next) -> core::Result<void> {
    // Returning right after the move is needed: another comparison would read the id of an entry
    // already moved from.
    for (auto& e : next.address_lists) {
      if (e.id == entry.id) {
        e = std::move(entry);
        return {};
      }
    }
    next.address_lists.push_back(std::move(entry));
    return {};
  });
}

core::Result<void> FirewallManager::DeleteAddressListEntry(std::string_view id) {
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  return Change(lock, kAddressFile, [&](State& next) -> core::Result<void> {
    // Unlike the rules, the entries are not renumbered afterwards.
    std::erase_if(next.address_lists, [&](const AddressListEntry& e) { return e.id == id; });
    return {};
  });
}

core::Result<void> FirewallManager::SetAddressListEntryState(std::string_view id, bool disabled) {
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  // Refuses an unknown id before any file is written, which also lets the change use its own
  // lookup without a null check.
  if (FindRule(state_.address_lists, id) == nullptr) {
    return core::Fail(core::NotFound("address list entry not found"));
  }
  return Change(lock, kAddressFile, [&](State& next) -> core::Result<void> {
    FindRule(next.address_lists, id)->disabled = disabled;
    return {};
  });
}

// --- Counters, summary, renames -------------------------------------------------

core::Result<void> FirewallManager::ResetCounters() {
  // Without a chain name, -Z zeroes the counters of every chain in the table. A failure is only
  // logged, and the caller gets success all the same.
  host::Command cmd{.program = "iptables", .args = {"-Z"}, .timeout = std::chrono::seconds(60)};
  if (auto r = host::Capture(runner_, cmd); !r.ok()) {
    logging::Printf("[Firewall] Failed to reset the counters: %s: %v", core::TrimSpace(r.output), *r.error);
  }
  return {};
}

FirewallSummary FirewallManager::GetSummary() {
  // conntrack and the GeoIP status are asked without the records lock.
  FirewallSummary s;
  s.active_connections = static_cast<Int>(ListActiveConnections(runner_).size());
  if (geoip_) {
    core::json::Value status = geoip_->GetStatus();
    // A missing key or a value of another type counts as 0 instead of making the JSON library
    // throw: "enabled_count": "5" is a string and gives 0.
    auto count = [&](const char* key) -> Int {
      if (!status.is_object() || !status.contains(key) || !status[key].is_number_integer()) {
        return 0;
      }
      return status[key].get<Int>();
    };
    s.geo_countries_count = count("enabled_count");
    s.geo_subnets_count = count("total_subnets");
  }
  // The four sizes are read under one lock, so they belong to the same records; the connection and
  // GeoIP counts were taken a little earlier.
  std::lock_guard lock(mu_);
  s.filter_rules_count = static_cast<Int>(state_.filter.size());
  s.nat_rules_count = static_cast<Int>(state_.nat.size());
  s.mangle_rules_count = static_cast<Int>(state_.mangle.size());
  s.address_lists_count = static_cast<Int>(state_.address_lists.size());
  return s;
}

core::Result<void> FirewallManager::ApplyWhenRolesMoved(std::unique_lock<std::mutex>& lock) {
  // Only changes write the records, and the caller holds the change lock:
  // they stay what is stored while the host programs run, read in place.
  const State& now = state_;
  lock.unlock();
  const InterfaceRoles roles = network::ReadInterfaceRoles(metadata_path_);
  std::set<std::string, std::less<>> left_out;
  // The refused rules are missing from the last payload, so they must be left out of this one too;
  // otherwise the two texts would differ at each call and the host programs would run for nothing.
  for (const auto& [id, why] : host_refused_) {
    left_out.insert(id);
  }
  // Equal text means the roles resolve to the same interfaces as before. With no payload applied
  // yet there is nothing to compare, so the rules are applied.
  if (last_payload_ &&
      CompileRuleset(now.filter, now.nat, now.mangle, roles, left_out, ClampMssLinks()).payload == *last_payload_) {
    return {};
  }
  // Not the start's apply: a rule the host newly refuses is not simply dropped as it would be
  // there.
  return ApplyState(now, /*at_start=*/false);
}

void FirewallManager::RolesChanged() {
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  if (auto r = ApplyWhenRolesMoved(lock); !r) {
    logging::Printf("[Firewall] Failed to apply the rules after a role change: %v", r.error());
  }
}

void FirewallManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::lock_guard change(change_mu_);
  std::unique_lock lock(mu_);
  // An empty old name would equal the interface fields that rules leave empty and put the new name
  // into all of them.
  if (old_name.empty() || !core::IsInterfaceName(new_name)) {
    logging::Printf("[Firewall] Interface rename %q to %q ignored: not an interface name", old_name, new_name);
    return;
  }
  // Collects the bits of the families that name the link: filter and mangle give 1 | 4 = 5, and
  // only those two files are rewritten.
  unsigned files = 0;
  // Used twice: with apply false it only collects the file bits, with apply true it also writes
  // the name. The comparison is exact, so renaming eth0 leaves eth0.10 and !eth0 alone.
  auto rename = [&](auto& rules, unsigned file, bool apply) {
    for (auto& r : rules) {
      for (std::string* iface : {&r.in_interface, &r.out_interface}) {
        if (*iface == old_name) {
          files |= file;
          if (apply) {
            *iface = new_name;
          }
        }
      }
    }
  };
  // The dry pass reads the stored records, so a link no rule names costs neither a copy nor a file
  // write.
  rename(state_.filter, kFilterFile, false);
  rename(state_.nat, kNATFile, false);
  rename(state_.mangle, kMangleFile, false);
  if (files == 0) {
    // No rule names the link itself, but an interface list resolves through
    // the roles, which moved to the new name with the link's metadata: the
    // default masquerade on the WAN list would otherwise go on matching the
    // old name.
    if (auto r = ApplyWhenRolesMoved(lock); !r) {
      logging::Printf("[Firewall] Failed to carry the rename of %s to %s: %v", old_name, new_name, r.error());
    }
    return;
  }
  // files goes in by value, so the mask is the one of the dry pass; the bits set again while the
  // copy is renamed change nothing.
  auto r = Change(lock, files, [&](State& next) -> core::Result<void> {
    rename(next.filter, kFilterFile, true);
    rename(next.nat, kNATFile, true);
    rename(next.mangle, kMangleFile, true);
    return {};
  });
  // The records and files still hold the old name then, and since the method returns nothing, the
  // log is the only sign of it.
  if (!r) {
    logging::Printf("[Firewall] Failed to carry the rename of %s to %s: %v", old_name, new_name, r.error());
  }
}

}  // namespace quenzo::firewall
