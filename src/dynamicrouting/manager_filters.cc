// The dynamic routing manager's routing filters, select rules, community
// lists and AS path lists.
#include "dynamicrouting/manager.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/check.h"
#include "dynamicrouting/manager_internal.h"
#include "dynamicrouting/parse.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::dynamicrouting {

// --- Routing filters ---------------------------------------------------------

std::vector<RoutingFilterRule> Manager::ListRoutingFilters() {
  // The returned copy is made before the lock is released, so the caller can keep it while later
  // changes replace config_.
  std::shared_lock lock(mu_);
  return config_.routing_filters;
}

// Completes the caller's record in place, then commits it. The id and the order are both worked
// out from the stored list, so change_mu_ has to cover these steps as well as the commit;
// otherwise two saves at once could pick the same values.
core::Result<void> Manager::SaveRoutingFilter(RoutingFilterRule& rule) {
  std::lock_guard changes(change_mu_);
  if (auto r = CheckRoutingFilterRule(rule); !r) {
    return r;
  }
  if (rule.id.empty()) {
    // config_ is read here without mu_. Publishing a change needs change_mu_, which this method
    // holds, so the list cannot change during the read.
    rule.id = internal::NextMilliID("rf", config_.routing_filters);
  }
  if (rule.rule_order <= 0) {
    // The number of stored rules decides, not the highest order in use: with none stored the rule
    // gets 10, with three it gets 40. The steps of ten leave room to place a rule between two
    // others later. A stored rule saved again with order 0 is itself part of the count.
    rule.rule_order = 10 * static_cast<std::int64_t>(config_.routing_filters.size()) + 10;
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::Upsert(c.routing_filters, rule);
    return {};
  });
}

core::Result<void> Manager::DeleteRoutingFilter(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // The remaining rules keep their rule_order; nothing is renumbered after a delete.
    internal::EraseAll(c.routing_filters, id);
    return {};
  });
}

core::Result<void> Manager::SetRoutingFilterState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // A false result means that no rule has this id. The error then ends the commit before
    // anything is saved, whereas a delete of an unknown id passes.
    if (!internal::SetDisabled(c.routing_filters, id, disabled)) {
      return core::Fail(core::NotFound("routing filter rule %q not found", id));
    }
    return {};
  });
}

std::vector<RoutingFilterSelectRule> Manager::ListSelectRules() {
  std::shared_lock lock(mu_);
  return config_.routing_select_rules;
}

core::Result<void> Manager::SaveSelectRule(RoutingFilterSelectRule& rule) {
  std::lock_guard changes(change_mu_);
  if (auto r = CheckSelectRule(rule); !r) {
    return r;
  }
  if (rule.id.empty()) {
    rule.id = internal::NextMilliID("sr", config_.routing_select_rules);
  }
  // Select rules are numbered apart from the filter rules: with two select rules stored the next
  // one gets 30, however many filter rules there are. A positive order given by the caller is kept
  // as it is, even if another rule already has it.
  if (rule.rule_order <= 0) {
    rule.rule_order = 10 * static_cast<std::int64_t>(config_.routing_select_rules.size()) + 10;
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // Replaces the select rule with the same id or adds a new one. An id supplied by the caller
    // that matches nothing is therefore stored as given, not refused.
    internal::Upsert(c.routing_select_rules, rule);
    return {};
  });
}

core::Result<void> Manager::DeleteSelectRule(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::EraseAll(c.routing_select_rules, id);
    return {};
  });
}

core::Result<void> Manager::SetSelectRuleState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // Works on Commit's copy, so queries go on seeing the old state until the change is published.
    if (!internal::SetDisabled(c.routing_select_rules, id, disabled)) {
      return core::Fail(core::NotFound("select rule %q not found", id));
    }
    return {};
  });
}

std::vector<RoutingFilterCommunityList> Manager::ListCommunityLists() {
  std::shared_lock lock(mu_);
  return config_.routing_community_lists;
}

core::Result<void> Manager::SaveCommunityList(RoutingFilterCommunityList& list) {
  std::lock_guard changes(change_mu_);
  if (auto r = CheckCommunityList(list); !r) {
    return r;
  }
  if (list.id.empty()) {
    // Community lists have no order to fill in, so the id is the only value completed here. An id
    // the caller sent is kept, which is how an existing list is edited.
    list.id = internal::NextMilliID("cl", config_.routing_community_lists);
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::Upsert(c.routing_community_lists, list);
    return {};
  });
}

core::Result<void> Manager::DeleteCommunityList(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // Rules that may still name this list are not looked at here. If BIRD refuses the
    // configuration generated without it, Commit returns that refusal and the list stays stored.
    internal::EraseAll(c.routing_community_lists, id);
    return {};
  });
}

core::Result<void> Manager::SetCommunityListState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    if (!internal::SetDisabled(c.routing_community_lists, id, disabled)) {
      return core::Fail(core::NotFound("community list %q not found", id));
    }
    return {};
  });
}

std::vector<RoutingFilterASList> Manager::ListASLists() {
  std::shared_lock lock(mu_);
  return config_.routing_as_lists;
}

core::Result<void> Manager::SaveASList(RoutingFilterASList& list) {
  std::lock_guard changes(change_mu_);
  if (auto r = CheckASList(list); !r) {
    return r;
  }
  if (list.id.empty()) {
    // The new id only has to be unused among the AS path lists, since each kind of record is
    // searched in its own list.
    list.id = internal::NextMilliID("al", config_.routing_as_lists);
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::Upsert(c.routing_as_lists, list);
    return {};
  });
}

core::Result<void> Manager::DeleteASList(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // As with community lists, BIRD's check in Commit is what can stop the removal; this callback
    // itself never fails.
    internal::EraseAll(c.routing_as_lists, id);
    return {};
  });
}

core::Result<void> Manager::SetASListState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // Only the switch changes; the list's entries stay stored, so it can be enabled again without
    // being sent anew.
    if (!internal::SetDisabled(c.routing_as_lists, id, disabled)) {
      return core::Fail(core::NotFound("AS path list %q not found", id));
    }
    return {};
  });
}

}  // namespace quenzo::dynamicrouting
