#include "firewall/firewall_manager.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/address_sets.h"
#include "firewall/compiler.h"
#include "firewall/conntrack.h"
#include "firewall/counters.h"
#include "firewall/forms.h"
#include "firewall/geoip_manager.h"
#include "firewall/set_names.h"
#include "host/record_store_impl.h"
#include "logging/log_store.h"
#include "network/metadata.h"

namespace quenzo::firewall {

namespace {

namespace fs = std::filesystem;

// A restore of 10,000 rules takes a few seconds; the limit only guards
// against a tool that hangs.
constexpr std::chrono::seconds kRestoreTimeout{300};

host::RecordStoreOptions StoreOptions() { return {.mode = 0600, .dir_mode = 0755, .source = "[Firewall] "}; }

fs::path Folder(const FirewallOptions& o) { return o.folder.empty() ? fs::path(kDefaultFirewallFolder) : o.folder; }

struct RestoreRun {
  host::Captured run;
  bool ok() const { return run.ok(); }
};

RestoreRun Restore(host::CommandRunner& runner, const std::string& payload, bool test) {
  host::Command cmd{.program = "iptables-restore",
                    .args = test ? std::vector<std::string>{"--test", "-c"} : std::vector<std::string>{"-c"},
                    .input = payload,
                    .timeout = kRestoreTimeout};
  return RestoreRun{host::Capture(runner, cmd)};
}

// The id of the rule the host refused, from the line its message names.
std::string RefusedRule(const CompiledRuleset& c, const host::Captured& run) {
  int line = FailingLine(run.output);
  if (line < 1 || static_cast<std::size_t>(line) > c.line_ids.size()) {
    return {};
  }
  return c.line_ids[static_cast<std::size_t>(line) - 1];
}

core::Error ApplyError(const std::string& rule, const host::Captured& run) {
  std::string_view output = core::TrimSpace(run.output);
  if (!rule.empty()) {
    return core::Errorf("failed to apply iptables: rule %s: %s: %w", rule, output, *run.error);
  }
  return core::Errorf("failed to apply iptables: %s: %w", output, *run.error);
}

template <class Rule>
Rule* FindRule(std::vector<Rule>& list, std::string_view id) {
  for (auto& r : list) {
    if (r.id == id) {
      return &r;
    }
  }
  return nullptr;
}

template <class Rule>
void Renumber(std::vector<Rule>& list) {
  Int n = 0;
  for (auto& r : list) {
    r.order = ++n;
  }
}

core::Result<void> Check(const FilterRule& r) { return CheckFilterRule(r); }
core::Result<void> Check(const NATRule& r) { return CheckNATRule(r); }
core::Result<void> Check(const MangleRule& r) { return CheckMangleRule(r); }

}  // namespace

FirewallManager::FirewallManager(host::CommandRunner& runner, FirewallOptions options)
    : runner_(runner),
      metadata_path_(options.metadata_path.empty() ? std::string(network::kDefaultMetadataPath)
                                                   : options.metadata_path),
      clamp_mss_links_(std::move(options.clamp_mss_links)),
      geoip_(std::move(options.geoip)),
      geoip_manager_(dynamic_cast<GeoIPManager*>(geoip_.get())),
      filter_store_(Folder(options) / "filter.json", StoreOptions()),
      nat_store_(Folder(options) / "nat.json", StoreOptions()),
      mangle_store_(Folder(options) / "mangle.json", StoreOptions()),
      address_store_(Folder(options) / "address_lists.json", StoreOptions()) {
  std::lock_guard lock(mu_);
  Load();
  AddDefaultRules();
  if (auto r = ApplyState(state_, /*at_start=*/true); !r) {
    logging::Printf("[Firewall] Failed to apply the firewall at start: %v", r.error());
  }
}

void FirewallManager::Load() {
  filter_store_.Load(state_.filter);
  nat_store_.Load(state_.nat);
  mangle_store_.Load(state_.mangle);
  address_store_.Load(state_.address_lists);
  // Entries are checked when saved; one from a file edited by hand that
  // fails stays stored but never reaches a set.
  for (const auto& e : state_.address_lists) {
    if (auto c = CheckAddressListEntry(e); !c && !e.disabled) {
      logging::Printf("[Firewall] Address list entry %q is left out: %v", e.id, c.error());
    }
  }
}

void FirewallManager::AddDefaultRules() {
  if (!state_.filter.empty() && !state_.nat.empty()) {
    return;
  }
  auto add = [](State& s) -> core::Result<void> {
    if (s.nat.empty()) {
      s.nat.push_back(NATRule{.id = core::UnixNanoID("nat"),
                              .order = 1,
                              .chain = "srcnat",
                              .action = "masquerade",
                              .comment = "defconf: masquerade outgoing traffic to WAN",
                              .out_interface_list = "WAN"});
    }
    if (s.filter.empty()) {
      const std::vector<std::string> states{"established", "related"};
      s.filter.push_back(FilterRule{.id = core::UnixNanoID("filter") + "-1",
                                    .order = 1,
                                    .chain = "input",
                                    .action = "accept",
                                    .connection_state = states,
                                    .comment = "defconf: accept established,related"});
      s.filter.push_back(FilterRule{.id = core::UnixNanoID("filter") + "-2",
                                    .order = 2,
                                    .chain = "forward",
                                    .action = "accept",
                                    .connection_state = states,
                                    .comment = "defconf: accept established,related forward"});
    }
    return {};
  };
  // Applied right after, by the construction's apply of the records.
  auto stored = host::CommitStores(
      state_, add, [&](host::StoreSaves& saves, const State& next) { return SaveFiles(saves, next, kAllFiles); },
      [](const State&) -> core::Result<void> { return {}; });
  if (!stored) {
    // What an empty list means at every start: the defaults serve unstored,
    // and the next start adds them again.
    logging::Printf("[Firewall] Failed to save the default rules: %v", stored.error());
    (void)add(state_);
  }
}

core::Result<void> FirewallManager::SaveFiles(host::StoreSaves& saves, const State& next, unsigned files) {
  // Written in this order; when one fails, the commit puts the ones already
  // written back.
  auto step = [&](unsigned bit, auto& store, const auto& list) -> core::Result<void> {
    if ((files & bit) == 0) {
      return {};
    }
    if (auto r = saves.Save(store, list); !r) {
      return core::Fail(core::Errorf("failed to save firewall settings: %w", r.error()));
    }
    return {};
  };
  if (auto r = step(kFilterFile, filter_store_, next.filter); !r) {
    return r;
  }
  if (auto r = step(kNATFile, nat_store_, next.nat); !r) {
    return r;
  }
  if (auto r = step(kMangleFile, mangle_store_, next.mangle); !r) {
    return r;
  }
  return step(kAddressFile, address_store_, next.address_lists);
}

std::vector<std::string> FirewallManager::ClampMssLinks() const {
  return clamp_mss_links_ ? clamp_mss_links_() : std::vector<std::string>{};
}

core::Result<void> FirewallManager::ApplyState(const State& s, bool at_start, GeoUse* geo) {
  GeoUse stored;
  GeoUse& use = geo != nullptr ? *geo : stored;
  auto result = ApplyStateOnce(s, at_start, use);
  if (!geoip_) {
    return result;
  }
  if (!result) {
    geoip_->DropSets(use.made);
    use.made.clear();
  } else if (geo == nullptr) {
    geoip_->KeepForRules(use.named);
  }
  return result;
}

core::Result<void> FirewallManager::ApplyStateOnce(const State& s, bool at_start, GeoUse& geo) {
  const InterfaceRoles roles = network::ReadInterfaceRoles(metadata_path_);
  const std::vector<std::string> clamped = ClampMssLinks();
  std::set<std::string, std::less<>> left_out;
  CompiledRuleset compiled = CompileRuleset(s.filter, s.nat, s.mangle, roles, left_out, clamped);
  for (const auto& [id, why] : compiled.malformed) {
    // The id comes from a file edited by hand: quoted, it cannot forge a line.
    logging::Printf("[Firewall] Rule %q is left out: %v", id, why);
  }

  // Every country or preset a rule names has its set before the payload
  // refers to it.
  if (geoip_) {
    geoip_->ApplyAllEnabledSets();
    std::set<std::string, std::less<>> seen;
    for (const auto& ref : compiled.geo_references) {
      if (!seen.insert(ref).second) {
        continue;
      }
      geo.named.push_back(ref);
      // A set that cannot be made shows as the ruleset's refusal of the
      // rule that names it.
      if (auto made = geoip_->EnsureCountryOrPreset(ref); !made) {
        logging::Printf("[Firewall] No set for %q: %v", ref, made.error());
      } else if (*made) {
        geo.made.push_back(ref);
      }
    }
  }

  std::vector<WantedSet> wanted = WantedAddressSets(s.address_lists, compiled.list_references);
  AddressSetSync sets(runner_);
  if (auto r = StageSets(sets, wanted); !r) {
    return r;
  }

  for (;;) {
    // One pass. iptables-restore commits table by table, so a refusal in a
    // later table leaves the earlier ones loaded: they get the previous
    // payload's content back below. Only when there is no previous payload
    // of ours to go back to (the start-up apply failed) is the payload
    // tested first; at start nothing of ours is there to keep.
    const bool test_first = !at_start && !last_payload_;
    RestoreRun run;
    if (test_first) {
      run = Restore(runner_, compiled.payload, /*test=*/true);
    }
    if (!test_first || run.ok()) {
      run = Restore(runner_, compiled.payload, /*test=*/false);
    }
    if (run.ok()) {
      break;
    }
    std::string rule = RefusedRule(compiled, run.run);
    if (at_start && !rule.empty() && left_out.insert(rule).second) {
      logging::Printf("[Firewall] Rule %s is refused by the host and left out: %s", rule,
                      core::TrimSpace(run.run.output));
      compiled = CompileRuleset(s.filter, s.nat, s.mangle, roles, left_out, clamped);
      continue;
    }
    if (last_payload_) {
      const std::string back = RollbackPayload(compiled.payload, *last_payload_, FailingLine(run.run.output));
      if (!back.empty()) {
        if (RestoreRun undo = Restore(runner_, back, /*test=*/false); !undo.ok()) {
          logging::Printf("[Firewall] Failed to restore the previous ruleset: %s", core::TrimSpace(undo.run.output));
        }
      }
    }
    if (!sets.Undo()) {
      // The sets may not hold what they held before: the next apply lists
      // the host's sets again.
      loaded_sets_.reset();
    }
    return core::Fail(ApplyError(rule, run.run));
  }
  last_payload_ = std::move(compiled.payload);
  if (sets.Finish()) {
    loaded_sets_ = std::move(wanted);
  } else {
    loaded_sets_.reset();
  }
  return {};
}

core::Result<void> FirewallManager::StageSets(AddressSetSync& sets, const std::vector<WantedSet>& wanted) {
  auto stage = [&](const std::vector<WantedSet>* loaded) {
    auto r = sets.Prepare(wanted, loaded);
    if (r) {
      r = sets.Fill();
    }
    if (r) {
      r = sets.SwapIn();
    }
    if (!r) {
      (void)sets.Undo();
    }
    return r;
  };
  if (!loaded_sets_) {
    return stage(nullptr);
  }
  if (auto r = stage(&*loaded_sets_); r) {
    return r;
  } else {
    // The host no longer holds what this manager loaded (a set destroyed
    // or made by hand): once more from the host's own list of sets.
    logging::Printf("[Firewall] The address list sets changed behind the firewall: %v", r.error());
  }
  loaded_sets_.reset();
  return stage(nullptr);
}

core::Result<void> FirewallManager::Apply() {
  std::lock_guard lock(mu_);
  return ApplyState(state_, /*at_start=*/false);
}

template <class F>
core::Result<void> FirewallManager::Change(unsigned files, F&& mutate) {
  GeoUse geo;
  // A failed apply put the tables and sets back itself and dropped the
  // country sets it made; the commit puts the files back.
  auto r = host::CommitStores(
      state_, std::forward<F>(mutate),
      [&](host::StoreSaves& saves, const State& next) { return SaveFiles(saves, next, files); },
      [&](const State& next) { return ApplyState(next, /*at_start=*/false, &geo); });
  if (!r) {
    return r;
  }
  if (geoip_) {
    geoip_->KeepForRules(geo.named);
  }
  filter_listing_.Clear();
  nat_listing_.Clear();
  mangle_listing_.Clear();
  return {};
}

// --- Rule families ------------------------------------------------------------

template <class Rule>
std::vector<Rule> FirewallManager::ListRules(std::vector<Rule> State::*list) {
  std::lock_guard lock(mu_);
  // The copies are made while iptables-save runs.
  std::vector<Rule> out;
  core::Result<CounterTable> counters;
  {
    std::jthread reader([&] { counters = ReadRuleCounters(runner_); });
    out = state_.*list;
  }
  if (!counters) {
    return out;
  }
  for (auto& r : out) {
    if (auto it = counters->find(r.id); it != counters->end()) {
      r.packets = it->second.packets;
      r.bytes = it->second.bytes;
    }
  }
  return out;
}

template <class Rule>
RuleListing FirewallManager::EncodedListing(std::vector<Rule> State::*list, EncodedRules FirewallManager::*cache) {
  std::unique_lock lock(mu_);
  // After a change the rules are encoded while iptables-save runs.
  core::Result<CounterTable> counters;
  bool built = true;
  {
    std::jthread reader([&] { counters = ReadRuleCounters(runner_); });
    if (!(this->*cache).built()) {
      built = (this->*cache).Build(state_.*list);
    }
  }
  if (built) {
    return RuleListing{(this->*cache).Body(counters ? &*counters : nullptr)};
  }
  // Not expected: the counters are members of every rule. Encoded whole.
  std::vector<Rule> out = state_.*list;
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
  std::lock_guard lock(mu_);
  if (rule.id.empty()) {
    rule.id = core::UnixNanoID(prefix);
  }
  if (auto c = Check(rule); !c) {
    return c;
  }
  return Change(file, [&](State& next) -> core::Result<void> {
    auto& rules = next.*list;
    if (Rule* old = FindRule(rules, rule.id)) {
      rule.order = old->order;
      *old = std::move(rule);
    } else {
      rule.order = static_cast<Int>(rules.size()) + 1;
      rules.push_back(std::move(rule));
    }
    return {};
  });
}

template <class Rule>
core::Result<void> FirewallManager::DeleteRule(std::vector<Rule> State::*list, unsigned file, std::string_view id) {
  std::lock_guard lock(mu_);
  return Change(file, [&](State& next) -> core::Result<void> {
    auto& rules = next.*list;
    std::erase_if(rules, [&](const Rule& r) { return r.id == id; });
    Renumber(rules);
    return {};
  });
}

template <class Rule>
core::Result<void> FirewallManager::MoveRule(std::vector<Rule> State::*list, unsigned file, std::string_view id,
                                             std::string_view direction) {
  std::lock_guard lock(mu_);
  if (FindRule(state_.*list, id) == nullptr) {
    return core::Fail(core::NotFound("rule not found"));
  }
  return Change(file, [&](State& next) -> core::Result<void> {
    auto& rules = next.*list;
    std::size_t i = static_cast<std::size_t>(FindRule(rules, id) - rules.data());
    if (direction == "up" && i > 0) {
      std::swap(rules[i], rules[i - 1]);
    } else if (direction == "down" && i + 1 < rules.size()) {
      std::swap(rules[i], rules[i + 1]);
    }
    Renumber(rules);
    return {};
  });
}

template <class Rule>
core::Result<void> FirewallManager::SetRuleState(std::vector<Rule> State::*list, unsigned file, std::string_view id,
                                                 bool disabled) {
  std::lock_guard lock(mu_);
  if (FindRule(state_.*list, id) == nullptr) {
    return core::Fail(core::NotFound("rule not found"));
  }
  return Change(file, [&](State& next) -> core::Result<void> {
    FindRule(next.*list, id)->disabled = disabled;
    return {};
  });
}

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
  std::lock_guard lock(mu_);
  return state_.address_lists;
}

core::Result<void> FirewallManager::SaveAddressListEntry(AddressListEntry entry) {
  std::lock_guard lock(mu_);
  if (entry.id.empty()) {
    entry.id = core::UnixNanoID("addrlist");
  }
  if (auto c = CheckAddressListEntry(entry); !c) {
    return c;
  }
  // Two names that give one set would fill it with each other's addresses.
  const std::string set = GetIPSetName(entry.name);
  for (const auto& e : state_.address_lists) {
    if (e.id != entry.id && e.name != entry.name && GetIPSetName(e.name) == set) {
      return core::Fail(core::Invalid("invalid name %q: the list %q has the same set %s", entry.name, e.name, set));
    }
  }
  return Change(kAddressFile, [&](State& next) -> core::Result<void> {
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
  std::lock_guard lock(mu_);
  return Change(kAddressFile, [&](State& next) -> core::Result<void> {
    std::erase_if(next.address_lists, [&](const AddressListEntry& e) { return e.id == id; });
    return {};
  });
}

core::Result<void> FirewallManager::SetAddressListEntryState(std::string_view id, bool disabled) {
  std::lock_guard lock(mu_);
  if (FindRule(state_.address_lists, id) == nullptr) {
    return core::Fail(core::NotFound("address list entry not found"));
  }
  return Change(kAddressFile, [&](State& next) -> core::Result<void> {
    FindRule(next.address_lists, id)->disabled = disabled;
    return {};
  });
}

// --- Counters, summary, renames -------------------------------------------------

core::Result<void> FirewallManager::ResetCounters() {
  host::Command cmd{.program = "iptables", .args = {"-Z"}, .timeout = std::chrono::seconds(60)};
  if (auto r = host::Capture(runner_, cmd); !r.ok()) {
    logging::Printf("[Firewall] Failed to reset the counters: %s: %v", core::TrimSpace(r.output), *r.error);
  }
  return {};
}

FirewallSummary FirewallManager::GetSummary() {
  std::lock_guard lock(mu_);
  FirewallSummary s;
  s.active_connections = static_cast<Int>(ListActiveConnections(runner_).size());
  if (geoip_) {
    core::json::Value status = geoip_->GetStatus();
    auto count = [&](const char* key) -> Int {
      if (!status.is_object() || !status.contains(key) || !status[key].is_number_integer()) {
        return 0;
      }
      return status[key].get<Int>();
    };
    s.geo_countries_count = count("enabled_count");
    s.geo_subnets_count = count("total_subnets");
  }
  s.filter_rules_count = static_cast<Int>(state_.filter.size());
  s.nat_rules_count = static_cast<Int>(state_.nat.size());
  s.mangle_rules_count = static_cast<Int>(state_.mangle.size());
  s.address_lists_count = static_cast<Int>(state_.address_lists.size());
  return s;
}

void FirewallManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::lock_guard lock(mu_);
  if (old_name.empty() || !core::IsInterfaceName(new_name)) {
    logging::Printf("[Firewall] Interface rename %q to %q ignored: not an interface name", old_name, new_name);
    return;
  }
  unsigned files = 0;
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
  rename(state_.filter, kFilterFile, false);
  rename(state_.nat, kNATFile, false);
  rename(state_.mangle, kMangleFile, false);
  if (files == 0) {
    // No rule names the link itself, but an interface list resolves through
    // the roles, which moved to the new name with the link's metadata: the
    // default masquerade on the WAN list would otherwise go on matching the
    // old name. Applied again when that changes the rule set.
    const InterfaceRoles roles = network::ReadInterfaceRoles(metadata_path_);
    if (last_payload_ && CompileRuleset(state_.filter, state_.nat, state_.mangle, roles, {}, ClampMssLinks()).payload ==
                             *last_payload_) {
      return;
    }
    if (auto r = ApplyState(state_, /*at_start=*/false); !r) {
      logging::Printf("[Firewall] Failed to carry the rename of %s to %s: %v", old_name, new_name, r.error());
    }
    return;
  }
  auto r = Change(files, [&](State& next) -> core::Result<void> {
    rename(next.filter, kFilterFile, true);
    rename(next.nat, kNATFile, true);
    rename(next.mangle, kMangleFile, true);
    return {};
  });
  if (!r) {
    logging::Printf("[Firewall] Failed to carry the rename of %s to %s: %v", old_name, new_name, r.error());
  }
}

}  // namespace quenzo::firewall

template class quenzo::host::RecordStore<std::vector<quenzo::firewall::FilterRule>>;
template class quenzo::host::RecordStore<std::vector<quenzo::firewall::NATRule>>;
template class quenzo::host::RecordStore<std::vector<quenzo::firewall::MangleRule>>;
template class quenzo::host::RecordStore<std::vector<quenzo::firewall::AddressListEntry>>;
