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
#include "core/ids.h"
#include "core/json.h"
#include "core/strings.h"
#include "firewall/conntrack.h"
#include "firewall/firewall_manager.h"
#include "firewall/geoip_manager.h"

namespace quenzo::firewall {

using api::Request;
using api::Response;
using api::SortedObject;
using api::SuccessBody;
using api::Value;
using api::writeError;
using api::writeJSON;

namespace {

struct DirectionBody {
  std::string direction;
};
QUENZO_JSON_FIELDS(DirectionBody, F("direction", &DirectionBody::direction));

struct DisabledStateBody {
  bool disabled = false;
};
QUENZO_JSON_FIELDS(DisabledStateBody, F("disabled", &DisabledStateBody::disabled));

struct GeoIPSettingsBody {
  bool auto_update = false;
  std::int64_t interval_hours = 0;
};
QUENZO_JSON_FIELDS(GeoIPSettingsBody, F("auto_update", &GeoIPSettingsBody::auto_update),
                   F("interval_hours", &GeoIPSettingsBody::interval_hours));

struct EnabledStateBody {
  bool enabled = false;
};
QUENZO_JSON_FIELDS(EnabledStateBody, F("enabled", &EnabledStateBody::enabled));

struct GeoIPBatchToggleBody {
  std::string preset;
  std::vector<std::string> codes;
  bool enabled = false;
};
QUENZO_JSON_FIELDS(GeoIPBatchToggleBody, F("preset", &GeoIPBatchToggleBody::preset),
                   F("codes", &GeoIPBatchToggleBody::codes), F("enabled", &GeoIPBatchToggleBody::enabled));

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
void WriteFailure(Response& w, const core::Error& e) { writeError(w, api::ErrorStatus(e), e.Message()); }

// The body of a move or state route: an empty one leaves the defaults (no
// direction, enabled), one that is there must decode. A body that is there
// and unreadable is refused instead of being taken for the defaults, which
// would switch a rule on.
template <class Body>
core::Result<void> ReadOptionalBody(const Request& r, Body& out) {
  if (core::TrimSpace(r.body).empty()) {
    return {};
  }
  return core::json::DecodeBodyInto(r.body, out);
}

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

template <class Rule>
void SaveRule(FirewallManager& fw, SaveFn<Rule> save, std::string_view prefix, Request& r, Response& w) {
  Rule rule = Unsaid<Rule>();
  if (auto decoded = core::json::DecodeBodyInto(r.body, rule); !decoded) {
    writeError(w, 400, api::BodyRefusal(decoded.error()));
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
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void DeleteItem(FirewallManager& fw, IdFn remove, Request& r, Response& w) {
  std::string id(r.PathValue("id"));
  if (auto done = (fw.*remove)(id); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void MoveRule(FirewallManager& fw, MoveFn move, Request& r, Response& w) {
  std::string id(r.PathValue("id"));
  DirectionBody body;
  if (auto read = ReadOptionalBody(r, body); !read) {
    writeError(w, 400, api::BodyRefusal(read.error()));
    return;
  }
  if (auto done = (fw.*move)(id, body.direction); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void SetItemState(FirewallManager& fw, StateFn set, Request& r, Response& w) {
  std::string id(r.PathValue("id"));
  DisabledStateBody body;
  if (auto read = ReadOptionalBody(r, body); !read) {
    writeError(w, 400, api::BodyRefusal(read.error()));
    return;
  }
  if (auto done = (fw.*set)(id, body.disabled); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"disabled", body.disabled}, {"id", id}}));
}

// The GeoIP member, or null after a 503 answer.
GeoIPManager* GeoIP(Endpoints& m, Response& w) {
  GeoIPManager* geo = m.firewall.GeoIP();
  if (geo == nullptr) {
    writeError(w, 503, "geoip manager not configured");
  }
  return geo;
}

}  // namespace

// --- Summary and counters --------------------------------------------------------

void handleFirewallSummary(Endpoints& m, Request&, Response& w) { writeJSON(w, 200, m.firewall.GetSummary()); }

void handleResetFirewallCounters(Endpoints& m, Request&, Response& w) {
  if (auto done = m.firewall.ResetCounters(); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody());
}

// --- Filter rules ----------------------------------------------------------------

void handleListFilterRules(Endpoints& m, Request&, Response& w) { writeJSON(w, 200, m.firewall.FilterRuleListing()); }

void handleSaveFilterRule(Endpoints& m, Request& r, Response& w) {
  SaveRule<FilterRule>(m.firewall, &FirewallManager::SaveFilterRule, "filter", r, w);
}

void handleDeleteFilterRule(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteFilterRule, r, w);
}

void handleMoveFilterRule(Endpoints& m, Request& r, Response& w) {
  MoveRule(m.firewall, &FirewallManager::MoveFilterRule, r, w);
}

void handleSetFilterRuleState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetFilterRuleState, r, w);
}

// --- NAT rules -------------------------------------------------------------------

void handleListNATRules(Endpoints& m, Request&, Response& w) { writeJSON(w, 200, m.firewall.NATRuleListing()); }

void handleSaveNATRule(Endpoints& m, Request& r, Response& w) {
  SaveRule<NATRule>(m.firewall, &FirewallManager::SaveNATRule, "nat", r, w);
}

void handleDeleteNATRule(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteNATRule, r, w);
}

void handleMoveNATRule(Endpoints& m, Request& r, Response& w) {
  MoveRule(m.firewall, &FirewallManager::MoveNATRule, r, w);
}

void handleSetNATRuleState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetNATRuleState, r, w);
}

// --- Mangle rules ----------------------------------------------------------------

void handleListMangleRules(Endpoints& m, Request&, Response& w) { writeJSON(w, 200, m.firewall.MangleRuleListing()); }

void handleSaveMangleRule(Endpoints& m, Request& r, Response& w) {
  SaveRule<MangleRule>(m.firewall, &FirewallManager::SaveMangleRule, "mangle", r, w);
}

void handleDeleteMangleRule(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteMangleRule, r, w);
}

void handleMoveMangleRule(Endpoints& m, Request& r, Response& w) {
  MoveRule(m.firewall, &FirewallManager::MoveMangleRule, r, w);
}

void handleSetMangleRuleState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetMangleRuleState, r, w);
}

// --- Address lists ---------------------------------------------------------------

void handleListAddressLists(Endpoints& m, Request&, Response& w) { writeJSON(w, 200, m.firewall.ListAddressLists()); }

void handleSaveAddressListEntry(Endpoints& m, Request& r, Response& w) {
  auto entry = core::json::DecodeBody<AddressListEntry>(r.body);
  if (!entry) {
    writeError(w, 400, api::BodyRefusal(entry.error(), "invalid request body", "name and address are required"));
    return;
  }
  if (entry->name.empty() || entry->address.empty()) {
    writeError(w, 400, "name and address are required");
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
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void handleDeleteAddressListEntry(Endpoints& m, Request& r, Response& w) {
  DeleteItem(m.firewall, &FirewallManager::DeleteAddressListEntry, r, w);
}

void handleSetAddressListEntryState(Endpoints& m, Request& r, Response& w) {
  SetItemState(m.firewall, &FirewallManager::SetAddressListEntryState, r, w);
}

// --- GeoIP -----------------------------------------------------------------------

void handleGeoIPStatus(Endpoints& m, Request&, Response& w) {
  if (GeoIPManager* geo = GeoIP(m, w)) {
    writeJSON(w, 200, geo->GetStatus());
  }
}

void handleGeoIPConfig(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  auto body = core::json::DecodeBody<GeoIPSettingsBody>(r.body);
  if (!body) {
    writeError(w, 400, api::BodyRefusal(body.error()));
    return;
  }
  if (auto done = geo->SetConfig(body->auto_update, body->interval_hours); !done) {
    WriteFailure(w, done.error());
    return;
  }
  // The values as sent: an interval of 0 is stored as 24 but answered as 0.
  writeJSON(
      w, 200,
      SuccessBody(
          {{"config", SortedObject({{"auto_update", body->auto_update}, {"interval_hours", body->interval_hours}})}}));
}

void handleListGeoCountries(Endpoints& m, Request&, Response& w) {
  if (GeoIPManager* geo = GeoIP(m, w)) {
    writeJSON(w, 200, geo->ListCountries());
  }
}

void handleToggleGeoCountry(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  std::string code(r.PathValue("code"));
  // A missing body switches the country off; one that does not decode is
  // refused rather than taken for "off".
  EnabledStateBody body;
  if (auto read = ReadOptionalBody(r, body); !read) {
    writeError(w, 400, api::BodyRefusal(read.error()));
    return;
  }
  if (auto done = geo->ToggleCountry(code, body.enabled); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"code", code}, {"enabled", body.enabled}}));
}

void handleUpdateGeoCountry(Endpoints& m, Request& r, Response& w) {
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
  writeJSON(w, 200, SuccessBody({{"code", code}, {"subnets", *subnets}}));
}

void handleGeoIPUpdateNow(Endpoints& m, Request&, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  if (auto started = geo->UpdateNow(); !started) {
    writeError(w, started.error().Is(core::ErrorKind::kConflict) ? 409 : 500, started.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "update started"}}));
}

void handleGeoIPBatchToggle(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  auto body = core::json::DecodeBody<GeoIPBatchToggleBody>(r.body);
  if (!body) {
    writeError(w, 400, api::BodyRefusal(body.error()));
    return;
  }
  if (auto done = geo->BatchToggle(body->preset, body->enabled, body->codes); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"enabled", body->enabled}, {"preset", body->preset}}));
}

void handleGeoCountrySubnets(Endpoints& m, Request& r, Response& w) {
  GeoIPManager* geo = GeoIP(m, w);
  if (geo == nullptr) {
    return;
  }
  std::string code(r.PathValue("code"));
  std::vector<std::string> subnets = geo->GetCountrySubnets(code, 100);
  // No zone (never fetched, unreadable or empty) answers null, not [].
  writeJSON(w, 200, SortedObject({{"code", code}, {"subnets", subnets.empty() ? Value() : Value(subnets)}}));
}

// --- Connection tracking ---------------------------------------------------------

void handleListConnections(Endpoints& m, Request&, Response& w) { writeJSON(w, 200, ListActiveConnections(m.runner)); }

void handleKillConnection(Endpoints& m, Request& r, Response& w) {
  auto body = core::json::DecodeBody<ConnectionKillBody>(r.body);
  if (!body) {
    writeError(w, 400, api::BodyRefusal(body.error()));
    return;
  }
  // Refused without an address: a bare deletion would drop every tracked
  // connection.
  if (auto done = KillConnection(m.runner, body->protocol, body->src, body->sport, body->dst, body->dport); !done) {
    WriteFailure(w, done.error());
    return;
  }
  writeJSON(w, 200, SuccessBody());
}

std::span<const api::RouteRow<Endpoints>> Routes() {
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"GET /api/firewall/summary", handleFirewallSummary},
      {"POST /api/firewall/reset-counters", handleResetFirewallCounters},
      {"GET /api/firewall/filter", handleListFilterRules},
      {"POST /api/firewall/filter", handleSaveFilterRule},
      {"DELETE /api/firewall/filter/{id}", handleDeleteFilterRule},
      {"POST /api/firewall/filter/{id}/move", handleMoveFilterRule},
      {"POST /api/firewall/filter/{id}/state", handleSetFilterRuleState},
      {"GET /api/firewall/nat", handleListNATRules},
      {"POST /api/firewall/nat", handleSaveNATRule},
      {"DELETE /api/firewall/nat/{id}", handleDeleteNATRule},
      {"POST /api/firewall/nat/{id}/move", handleMoveNATRule},
      {"POST /api/firewall/nat/{id}/state", handleSetNATRuleState},
      {"GET /api/firewall/mangle", handleListMangleRules},
      {"POST /api/firewall/mangle", handleSaveMangleRule},
      {"DELETE /api/firewall/mangle/{id}", handleDeleteMangleRule},
      {"POST /api/firewall/mangle/{id}/move", handleMoveMangleRule},
      {"POST /api/firewall/mangle/{id}/state", handleSetMangleRuleState},
      {"GET /api/firewall/address-lists", handleListAddressLists},
      {"POST /api/firewall/address-lists", handleSaveAddressListEntry},
      {"DELETE /api/firewall/address-lists/{id}", handleDeleteAddressListEntry},
      {"POST /api/firewall/address-lists/{id}/state", handleSetAddressListEntryState},
      {"GET /api/firewall/geoip/status", handleGeoIPStatus},
      {"POST /api/firewall/geoip/config", handleGeoIPConfig},
      {"GET /api/firewall/geoip/countries", handleListGeoCountries},
      {"POST /api/firewall/geoip/countries/{code}/toggle", handleToggleGeoCountry},
      {"POST /api/firewall/geoip/countries/{code}/update", handleUpdateGeoCountry},
      {"POST /api/firewall/geoip/update-now", handleGeoIPUpdateNow},
      {"POST /api/firewall/geoip/batch-toggle", handleGeoIPBatchToggle},
      {"GET /api/firewall/geoip/countries/{code}/subnets", handleGeoCountrySubnets},
      {"GET /api/firewall/connections", handleListConnections},
      {"POST /api/firewall/connections/kill", handleKillConnection},
  };
  return kRoutes;
}

}  // namespace quenzo::firewall
