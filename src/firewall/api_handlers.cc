// The firewall endpoints. Each handler decodes its input, makes one call of
// the firewall manager, its GeoIP member or the connection-tracking tool, and
// writes one answer: the record or list itself, or {"success":true,...};
// errors are {"error":true,"message":...}.
//
// Statuses: a body the handler cannot read answers 400 "invalid request
// body: " and the decoder's reason, which names the member (an
// address-list entry without its name or address: "name and address are
// required"); a value
// the manager refuses (ErrorKind::kInvalid: the message names the key and
// the value) answers 400 and nothing was stored; a refresh already running
// answers 409; every other failure answers 500 with the manager's text.

#include "firewall/api_handlers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/record_routes.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/strings.h"
#include "firewall/conntrack.h"
#include "firewall/firewall_manager.h"
#include "firewall/forms.h"
#include "firewall/geoip_manager.h"

namespace quenzo::firewall {

using api::Request;
using api::Response;
using api::SortedObject;
using api::SuccessBody;
using api::Value;
using api::WriteError;
using api::WriteJSON;

namespace {

struct DirectionBody {
  std::string direction;
};
QUENZO_JSON_FIELDS(DirectionBody, F("direction", &DirectionBody::direction));

struct GeoIPSettingsBody {
  bool auto_update = false;
  std::int64_t interval_hours = 0;
};
QUENZO_JSON_FIELDS(GeoIPSettingsBody, F("auto_update", &GeoIPSettingsBody::auto_update),
                   F("interval_hours", &GeoIPSettingsBody::interval_hours));

struct GeoIPBatchToggleBody {
  std::string preset;
  std::vector<std::string> codes;
};
QUENZO_JSON_FIELDS(GeoIPBatchToggleBody, F("preset", &GeoIPBatchToggleBody::preset),
                   F("codes", &GeoIPBatchToggleBody::codes));

struct ConnectionKillBody {
  std::string protocol;
  std::string src;
  std::int64_t sport = 0;
  std::string dst;
  std::int64_t dport = 0;
};
QUENZO_JSON_FIELDS(ConnectionKillBody, F("protocol", &ConnectionKillBody::protocol), F("src", &ConnectionKillBody::src),
                   F("sport", &ConnectionKillBody::sport), F("dst", &ConnectionKillBody::dst),
                   F("dport", &ConnectionKillBody::dport));

// A refused value (400) or a name that names nothing (404) is the client's
// fault; anything else is the router's. Only the error's own kind counts: a
// failure that merely wraps a refusal (a zone the service sent that is not
// a zone) is no fault of the request.
void WriteFailure(Response& w, const core::Error& e) { WriteError(w, api::ErrorStatus(e), e.Message()); }

template <class Rule>
using SaveFn = core::Result<void> (FirewallManager::*)(Rule);
using IdFn = core::Result<void> (FirewallManager::*)(std::string_view);
using MoveFn = core::Result<void> (FirewallManager::*)(std::string_view, std::string_view);
using StateFn = core::Result<void> (FirewallManager::*)(std::string_view, bool);

// What a body leaves unsaid: a mangle rule sent without "passthrough" lets
// the packet go on after its setting, as such rules always did.
template <class Rule>
Rule Unsaid() {
  Rule rule{};
  if constexpr (std::is_same_v<Rule, MangleRule>) {
    rule.passthrough = true;
  }
  return rule;
}

// Adds "not_applied" and the reason to the success answer of a change to a
// stored rule when the host does not have the rule (an interface list no
// interface holds, ...), so that no client takes it for applied.
void AddNotApplied(FirewallManager& fw, Value& body, std::string_view id) {
  if (std::string why = fw.NotAppliedReason(id); !why.empty()) {
    body["not_applied"] = why;
  }
}

template <class Rule>
void SaveRule(FirewallManager& fw, SaveFn<Rule> save, std::string_view prefix, Request& r, Response& w) {
  Rule rule = Unsaid<Rule>();
  if (!api::ReadBodyInto(r, w, rule)) {
    return;
  }
  // The id is made here, so the answer names the rule as it is stored.
  if (rule.id.empty()) {
    rule.id = core::UnixNanoID(prefix);
  }
  std::string id = rule.id;
  if (auto done = (fw.*save)(std::move(rule)); !done) {
    WriteFailure(w, done.error());
    return;
  }
  Value body = SuccessBody({{"id", id}});
  AddNotApplied(fw, body, id);
  WriteJSON(w, 200, body);
}

void DeleteItem(FirewallManager& fw, IdFn remove, Request& r, Response& w) {
  api::DeleteRecord(r, w, {}, [&fw, remove](std::string_view id) { return (fw.*remove)(id); });
}

void MoveRule(FirewallManager& fw, MoveFn move, Request& r, Response& w) {
  std::string id(r.PathValue("id"));
  DirectionBody body;
  // An empty body leaves no direction; one that is there and unreadable
  // is refused instead of being taken for none.
  if (!api::ReadBodyInto(r, w, body, {.may_be_empty = true})) {
    return;
  }
  if (auto done = (fw.*move)(id, body.direction); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"id", id}}));
}

void SetItemState(FirewallManager& fw, StateFn set, Request& r, Response& w) {
  api::SetRecordState(
      r, w, {}, api::StateKey::kDisabled,
      [&fw, set](std::string_view id, bool disabled) { return (fw.*set)(id, disabled); },
      [&fw](Value& body, std::string_view id) { AddNotApplied(fw, body, id); });
}

// The GeoIP member, or null after a 503 answer.
GeoIPManager* GeoIP(Endpoints& m, Response& w) {
  GeoIPManager* geo = m.firewall.GeoIP();
  if (geo == nullptr) {
    WriteError(w, 503, "geoip manager not configured");
  }
  return geo;
}

}  // namespace

// --- Summary and counters --------------------------------------------------------

void HandleFirewallSummary(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, m.firewall.GetSummary()); }

void HandleResetFirewallCounters(Endpoints& m, Request&, Response& w) {
  if (auto done = m.firewall.ResetCounters(); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

// --- Filter rules ----------------------------------------------------------------

void HandleListFilterRules(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, m.firewall.FilterRuleListing()); }

void HandleSaveFilterRule(Endpoints& m, Request& r, Response& w) {
  SaveRule<FilterRule>(m.firewall, &FirewallManager::SaveFilterRule, "filter", r, w);
}

void HandleDeleteFilterRule(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteFilterRule, r, w);
}

void HandleMoveFilterRule(Endpoints& m, Request& r, Response& w) {
  MoveRule(m.firewall, &FirewallManager::MoveFilterRule, r, w);
}

void HandleSetFilterRuleState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetFilterRuleState, r, w);
}

// --- NAT rules -------------------------------------------------------------------

void HandleListNATRules(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, m.firewall.NATRuleListing()); }

void HandleSaveNATRule(Endpoints& m, Request& r, Response& w) {
  SaveRule<NATRule>(m.firewall, &FirewallManager::SaveNATRule, "nat", r, w);
}

void HandleDeleteNATRule(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteNATRule, r, w);
}

void HandleMoveNATRule(Endpoints& m, Request& r, Response& w) {
  MoveRule(m.firewall, &FirewallManager::MoveNATRule, r, w);
}

void HandleSetNATRuleState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetNATRuleState, r, w);
}

// --- Mangle rules ----------------------------------------------------------------

void HandleListMangleRules(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, m.firewall.MangleRuleListing()); }

void HandleSaveMangleRule(Endpoints& m, Request& r, Response& w) {
  SaveRule<MangleRule>(m.firewall, &FirewallManager::SaveMangleRule, "mangle", r, w);
}

void HandleDeleteMangleRule(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteMangleRule, r, w);
}

void HandleMoveMangleRule(Endpoints& m, Request& r, Response& w) {
  MoveRule(m.firewall, &FirewallManager::MoveMangleRule, r, w);
}

void HandleSetMangleRuleState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetMangleRuleState, r, w);
}

// --- Address lists ---------------------------------------------------------------

void HandleListAddressLists(Endpoints& m, Request&, Response& w) {
  // An entry that never reaches its set says why, as a rule does.
  const std::vector<AddressListEntry> entries = m.firewall.ListAddressLists();
  Value body = core::json::ToValue(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (std::string why = EntryNotApplied(entries[i]); !why.empty()) {
      body[i]["not_applied"] = why;
    }
  }
  WriteJSON(w, 200, body);
}

void HandleSaveAddressListEntry(Endpoints& m, Request& r, Response& w) {
  auto entry = api::ReadBody<AddressListEntry>(r, w, {.unread = "name and address are required"});
  if (!entry) {
    return;
  }
  if (entry->name.empty() || entry->address.empty()) {
    WriteError(w, 400, "name and address are required");
    return;
  }
  if (entry->id.empty()) {
    entry->id = core::UnixNanoID("addrlist");
  }
  std::string id = entry->id;
  if (auto done = m.firewall.SaveAddressListEntry(std::move(*entry)); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"id", id}}));
}

void HandleDeleteAddressListEntry(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteAddressListEntry, r, w);
}

void HandleSetAddressListEntryState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetAddressListEntryState, r, w);
}

// --- GeoIP -----------------------------------------------------------------------

void HandleGeoIPStatus(Endpoints& m, Request&, Response& w) {
  if (GeoIPManager* geo = GeoIP(m, w)) {
    WriteJSON(w, 200, geo->GetStatus());
  }
}

void HandleGeoIPConfig(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  auto body = api::ReadBody<GeoIPSettingsBody>(r, w);
  if (!body) {
    return;
  }
  if (auto done = geo->SetConfig(body->auto_update, body->interval_hours); !done) {
    WriteFailure(w, done.error());
    return;
  }
  // The values as sent: an interval of 0 is stored as 24 but answered as 0.
  WriteJSON(
      w, 200,
      SuccessBody(
          {{"config", SortedObject({{"auto_update", body->auto_update}, {"interval_hours", body->interval_hours}})}}));
}

void HandleListGeoCountries(Endpoints& m, Request&, Response& w) {
  if (GeoIPManager* geo = GeoIP(m, w)) {
    WriteJSON(w, 200, geo->ListCountries());
  }
}

void HandleToggleGeoCountry(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  std::string code(r.PathValue("code"));
  const auto enabled = api::StateFlag(r, api::StateKey::kEnabled);
  if (!enabled) {
    WriteError(w, 400, enabled.error().Message());
    return;
  }
  if (auto done = geo->ToggleCountry(code, *enabled); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"code", code}, {"enabled", *enabled}}));
}

void HandleUpdateGeoCountry(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  std::string code(r.PathValue("code"));
  auto subnets = geo->SyncCountryZone(code);  // downloads within the request
  if (!subnets) {
    WriteFailure(w, subnets.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"code", code}, {"subnets", *subnets}}));
}

void HandleGeoIPUpdateNow(Endpoints& m, Request&, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  if (auto started = geo->UpdateNow(); !started) {
    WriteError(w, started.error().Is(core::ErrorKind::kConflict) ? 409 : 500, started.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"message", "update started"}}));
}

void HandleGeoIPBatchToggle(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  GeoIPBatchToggleBody body;
  const auto enabled = api::StateFlag(r, api::StateKey::kEnabled, body);
  if (!enabled) {
    WriteError(w, 400, enabled.error().Message());
    return;
  }
  if (auto done = geo->BatchToggle(body.preset, *enabled, body.codes); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"enabled", *enabled}, {"preset", body.preset}}));
}

void HandleGeoCountrySubnets(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  std::string code(r.PathValue("code"));
  std::vector<std::string> subnets = geo->GetCountrySubnets(code, 100);
  // No zone (never fetched, unreadable or empty) answers null, not [].
  WriteJSON(w, 200, SortedObject({{"code", code}, {"subnets", subnets.empty() ? Value() : Value(subnets)}}));
}

// --- Connection tracking ---------------------------------------------------------

void HandleListConnections(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, ListActiveConnections(m.runner)); }

void HandleKillConnection(Endpoints& m, Request& r, Response& w) {
  auto body = api::ReadBody<ConnectionKillBody>(r, w);
  if (!body) {
    return;
  }
  // Refused without an address: a bare deletion would drop every tracked
  // connection.
  if (auto done = KillConnection(m.runner, body->protocol, body->src, body->sport, body->dst, body->dport); !done) {
    WriteFailure(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

std::span<const api::RouteRow<Endpoints>> Routes() {
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"GET /api/firewall/summary", HandleFirewallSummary},
      {"POST /api/firewall/reset-counters", HandleResetFirewallCounters},
      {"GET /api/firewall/filter", HandleListFilterRules},
      {"POST /api/firewall/filter", HandleSaveFilterRule},
      {"DELETE /api/firewall/filter/{id}", HandleDeleteFilterRule},
      {"POST /api/firewall/filter/{id}/move", HandleMoveFilterRule},
      {"POST /api/firewall/filter/{id}/state", HandleSetFilterRuleState},
      {"GET /api/firewall/nat", HandleListNATRules},
      {"POST /api/firewall/nat", HandleSaveNATRule},
      {"DELETE /api/firewall/nat/{id}", HandleDeleteNATRule},
      {"POST /api/firewall/nat/{id}/move", HandleMoveNATRule},
      {"POST /api/firewall/nat/{id}/state", HandleSetNATRuleState},
      {"GET /api/firewall/mangle", HandleListMangleRules},
      {"POST /api/firewall/mangle", HandleSaveMangleRule},
      {"DELETE /api/firewall/mangle/{id}", HandleDeleteMangleRule},
      {"POST /api/firewall/mangle/{id}/move", HandleMoveMangleRule},
      {"POST /api/firewall/mangle/{id}/state", HandleSetMangleRuleState},
      {"GET /api/firewall/address-lists", HandleListAddressLists},
      {"POST /api/firewall/address-lists", HandleSaveAddressListEntry},
      {"DELETE /api/firewall/address-lists/{id}", HandleDeleteAddressListEntry},
      {"POST /api/firewall/address-lists/{id}/state", HandleSetAddressListEntryState},
      {"GET /api/firewall/geoip/status", HandleGeoIPStatus},
      {"POST /api/firewall/geoip/config", HandleGeoIPConfig},
      {"GET /api/firewall/geoip/countries", HandleListGeoCountries},
      {"POST /api/firewall/geoip/countries/{code}/toggle", HandleToggleGeoCountry},
      {"POST /api/firewall/geoip/countries/{code}/update", HandleUpdateGeoCountry},
      {"POST /api/firewall/geoip/update-now", HandleGeoIPUpdateNow},
      {"POST /api/firewall/geoip/batch-toggle", HandleGeoIPBatchToggle},
      {"GET /api/firewall/geoip/countries/{code}/subnets", HandleGeoCountrySubnets},
      {"GET /api/firewall/connections", HandleListConnections},
      {"POST /api/firewall/connections/kill", HandleKillConnection},
  };
  return kRoutes;
}

}  // namespace quenzo::firewall
