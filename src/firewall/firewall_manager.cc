// The firewall's manager: its settings files, loading and the applying of
// its rules to the host. Its changes and listings are compiled in
// firewall_rules.cc, its settings files' code in firewall_stores.cc.
#include "firewall/firewall_manager.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/address_sets.h"
#include "firewall/compiler.h"
#include "firewall/conntrack.h"
#include "firewall/counters.h"
#include "firewall/forms.h"
#include "firewall/geoip_manager.h"
#include "firewall/set_names.h"
#include "host/daemon_commit.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "network/metadata.h"

namespace quenzo::firewall {

namespace {

namespace fs = std::filesystem;

// A restore of 10,000 rules takes a few seconds; the limit only guards
// against a tool that hangs.
constexpr std::chrono::seconds kRestoreTimeout{300};

// A record with a control character in a text stays stored: the compiler
// leaves it out and the listing says why (CheckRule).
host::RecordStoreOptions StoreOptions() {
  return {.mode = 0600, .dir_mode = 0755, .source = "[Firewall] ", .control_texts = core::json::ControlTexts::kKeep};
}

fs::path Folder(const FirewallOptions& o) { return o.folder.empty() ? fs::path(kDefaultFirewallFolder) : o.folder; }

struct RestoreRun {
  host::Captured run;
  bool ok() const { return run.ok(); }
};

// The payload is lent to the command and given back: a large rule set's
// payload is not copied for each run.
RestoreRun Restore(host::CommandRunner& runner, std::string& payload, bool test) {
  host::Command cmd{.program = "iptables-restore",
                    .args = test ? std::vector<std::string>{"--test", "-c"} : std::vector<std::string>{"-c"},
                    .input = std::move(payload),
                    .timeout = kRestoreTimeout};
  RestoreRun run{host::Capture(runner, cmd)};
  payload = std::move(*cmd.input);
  return run;
}

// The id of the rule the host refused, from the line its message names.
std::string RefusedRule(const CompiledRuleset& c, const host::Captured& run) {
  int line = FailingLine(run.output);
  if (line < 1 || static_cast<std::size_t>(line) > c.line_ids.size()) {
    return {};
  }
  return c.line_ids[static_cast<std::size_t>(line) - 1];
}

// The host's reason for refusing a rule, as the listing shows it:
// iptables-restore's message without its name and version and without the
// payload line numbers (they count payload lines, which mean nothing to the
// administrator) or its advice on options.
std::string HostReason(std::string_view output) {
  std::string reason;
  core::ForEachLine(output, [&](std::string_view line) {
    line = core::TrimSpace(line);
    if (line.starts_with("iptables-restore")) {
      const auto colon = line.find(": ");
      line = colon == std::string_view::npos ? std::string_view() : core::TrimSpace(line.substr(colon + 2));
    }
    if (line.starts_with("line ")) {
      if (const auto colon = line.find(": "); colon != std::string_view::npos) {
        line.remove_prefix(colon + 2);
      }
    }
    if (line.empty() || line.starts_with("Error occurred at line") || line.starts_with("Try `")) {
      return;
    }
    reason += reason.empty() ? "" : "; ";
    reason += line;
  });
  return "refused by the host: " + (reason.empty() ? std::string("no reason given") : reason);
}

template <class Rule>
bool SameRule(const Rule& a, Rule b) {
  b.order = a.order;
  b.packets = a.packets;
  b.bytes = a.bytes;
  return a == b;
}

// The ids of the rules in next that are not in now as they are there.
template <class Rule>
void AddChanged(const std::vector<Rule>& now, const std::vector<Rule>& next, std::set<std::string, std::less<>>& out) {
  std::map<std::string_view, const Rule*> stored;
  for (const Rule& r : now) {
    stored.emplace(r.id, &r);
  }
  for (const Rule& r : next) {
    auto it = stored.find(r.id);
    if (it == stored.end() || !SameRule(r, *it->second)) {
      out.insert(r.id);
    }
  }
}

template <class Rule>
void AddIDs(const std::vector<Rule>& rules, std::set<std::string, std::less<>>& out) {
  for (const Rule& r : rules) {
    out.insert(r.id);
  }
}

core::Error ApplyError(const std::string& rule, const host::Captured& run) {
  std::string_view output = core::TrimSpace(run.output);
  if (!rule.empty()) {
    return core::Errorf("failed to apply iptables: rule %s: %s: %w", rule, output, *run.error);
  }
  return core::Errorf("failed to apply iptables: %s: %w", output, *run.error);
}

}  // namespace

// Taken by value: its interface list and GeoIP source are moved into the
// manager.
// cppcheck-suppress passedByValue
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
  // No other task reaches the manager before it is built.
  std::lock_guard change(change_mu_);
  {
    std::lock_guard lock(mu_);
    Load();
    AddDefaultRules();
  }
  if (options.apply_when_built) {
    if (auto r = ApplyState(state_, /*at_start=*/true); !r) {
      logging::Printf("[Firewall] Failed to apply the firewall at start: %v", r.error());
    }
  }
}

void FirewallManager::ApplyAtStart() {
  std::lock_guard change(change_mu_);
  // Only changes write the records, under the change lock held here: they
  // are read in place, without the records lock, which readers share (a
  // copy of 10,000 rules would cost the start more than their compiling).
  if (auto r = ApplyState(state_, /*at_start=*/true); !r) {
    logging::Printf("[Firewall] Failed to apply the firewall at start: %v", r.error());
  }
}

void FirewallManager::Load() {
  filter_store_.Load(state_.filter);
  nat_store_.Load(state_.nat);
  LoadMangle();
  address_store_.Load(state_.address_lists);
  // Entries are checked when saved; one from a file edited by hand that
  // fails stays stored but never reaches a set.
  for (const auto& e : state_.address_lists) {
    if (auto c = CheckAddressListEntry(e); !c && !e.disabled) {
      logging::Printf("[Firewall] Address list entry %q is left out: %v", e.id, c.error());
    }
  }
}

void FirewallManager::LoadMangle() {
  // A file of the first format is a bare JSON list.
  auto text = host::ReadFile(mangle_store_.path());
  const std::string_view content = text && *text ? std::string_view(**text) : std::string_view();
  if (!core::TrimSpace(content).starts_with('[')) {
    MangleFile file;
    mangle_store_.Load(file);
    state_.mangle = std::move(file.rules);
    return;
  }
  host::RecordStore<std::vector<MangleRule>> first(mangle_store_.path(), StoreOptions());
  if (first.Load(state_.mangle).damaged()) {
    // Logged by the load; the bytes are kept aside at the next write.
    mangle_store_.file().MarkDamaged();
  }
  std::string turned;
  for (MangleRule& r : state_.mangle) {
    if (!r.passthrough) {
      r.passthrough = true;
      turned += (turned.empty() ? "" : ", ") + core::Quote(r.id);
    }
  }
  if (!turned.empty()) {
    logging::Printf(
        "[Firewall] Mangle rules %s were stored before passthrough was applied: they keep passing packets on "
        "(passthrough true)",
        turned);
  }
  if (auto saved = mangle_store_.Save(MangleFile{.format_version = kMangleFileFormat, .rules = state_.mangle});
      !saved) {
    logging::Printf("[Firewall] Failed to write the mangle rules in their current format: %v", saved.error());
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
  if (auto r = step(kMangleFile, mangle_store_, MangleFile{.format_version = kMangleFileFormat, .rules = next.mangle});
      !r) {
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

std::set<std::string, std::less<>> FirewallManager::ChangedRules(const State& s) const {
  // The change lock is held: only changes write state_, under it.
  std::set<std::string, std::less<>> changed;
  AddChanged(state_.filter, s.filter, changed);
  AddChanged(state_.nat, s.nat, changed);
  AddChanged(state_.mangle, s.mangle, changed);
  if (!resaved_.empty()) {
    changed.insert(resaved_);
  }
  return changed;
}

void FirewallManager::PublishApplied(Reasons notes, Reasons words) {
  std::lock_guard lock(mu_);
  if (notes != apply_notes_ || words != host_words_) {
    apply_notes_ = std::move(notes);
    host_words_ = std::move(words);
    ClearListings();
  }
}

core::Result<void> FirewallManager::ApplyStateOnce(const State& s, bool at_start, GeoUse& geo) {
  const InterfaceRoles roles = network::ReadInterfaceRoles(metadata_path_);
  const std::vector<std::string> clamped = ClampMssLinks();
  // The rules the host refused before stay out, unless this change touches
  // them: then the host is asked again.
  const std::set<std::string, std::less<>> changed = at_start ? std::set<std::string, std::less<>>() : ChangedRules(s);
  Reasons refused;
  std::set<std::string, std::less<>> left_out;
  for (const auto& [id, why] : host_refused_) {
    if (!changed.contains(id)) {
      refused.emplace(id, why);
      left_out.insert(id);
    }
  }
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

  // The host's tables and sets are what the commit changes; a refusal puts
  // both back as they were. Every restore that ran for real may have
  // committed the tables before the line it failed at.
  host::DaemonCommit commit("[Firewall] ");
  struct Attempt {
    std::string payload;
    std::string output;
  };
  std::vector<Attempt> attempts;
  auto taken = commit.Take(
      [&]() -> core::Result<void> {
        for (;;) {
          // One pass. iptables-restore commits table by table, so a refusal
          // in a later table leaves the earlier ones loaded: they get the
          // previous payload's content back in the roll-back. Only when there
          // is no previous payload of ours to go back to (the start-up apply
          // failed) is the payload tested first; at start nothing of ours is
          // there to keep.
          const bool test_first = !at_start && !last_payload_;
          RestoreRun run;
          if (test_first) {
            run = Restore(runner_, compiled.payload, /*test=*/true);
          }
          if (!test_first || run.ok()) {
            run = Restore(runner_, compiled.payload, /*test=*/false);
          }
          if (run.ok()) {
            return {};
          }
          if (!test_first) {
            attempts.push_back({compiled.payload, run.run.output});
          }
          // A stored rule the change did not touch is left out, so that it
          // never stops another change; the change's own rules fail it.
          std::string rule = RefusedRule(compiled, run.run);
          if (!rule.empty() && !changed.contains(rule) && left_out.insert(rule).second) {
            logging::Printf("[Firewall] Rule %s is refused by the host and left out: %s", rule,
                            core::TrimSpace(run.run.output));
            refused[rule] = HostReason(run.run.output);
            compiled = CompileRuleset(s.filter, s.nat, s.mangle, roles, left_out, clamped);
            continue;
          }
          return core::Fail(ApplyError(rule, run.run));
        }
      },
      [&]() -> core::Result<void> {
        if (last_payload_) {
          std::string back;
          for (const Attempt& a : attempts) {
            back += RollbackPayload(a.payload, *last_payload_, FailingLine(a.output));
          }
          if (!back.empty()) {
            if (RestoreRun undo = Restore(runner_, back, /*test=*/false); !undo.ok()) {
              logging::Printf("[Firewall] Failed to restore the previous ruleset: %s",
                              core::TrimSpace(undo.run.output));
            }
          }
        }
        if (!sets.Undo()) {
          // The sets may not hold what they held before: the next apply
          // lists the host's sets again.
          loaded_sets_.reset();
        }
        return {};
      });
  if (!taken) {
    return taken;
  }
  // Only the rules that are still stored keep their refusal.
  std::set<std::string, std::less<>> ids;
  AddIDs(s.filter, ids);
  AddIDs(s.nat, ids);
  AddIDs(s.mangle, ids);
  std::erase_if(refused, [&](const auto& kv) { return !ids.contains(kv.first); });
  Reasons notes = refused;
  for (auto& [id, why] : compiled.no_lines) {
    notes.emplace(id, std::move(why));
  }
  host_refused_ = std::move(refused);
  PublishApplied(std::move(notes), HostWords(compiled));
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
  std::lock_guard change(change_mu_);
  // Read in place, as at start (the change lock keeps them as they are).
  return ApplyState(state_, /*at_start=*/false);
}

}  // namespace quenzo::firewall
