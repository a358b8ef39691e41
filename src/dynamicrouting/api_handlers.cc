// The dynamic routing endpoints. Each handler decodes its input, makes one
// call of the dynamic routing manager (the two single-record updates make a
// second one to read back what is stored) and writes one answer:
//   errors {"error": text}: 400 for a body that does not decode ("Invalid
//   JSON: " and the decoder's words; state changes "Invalid JSON" alone) or
//   a missing required field or a value the manager refuses (it names the
//   field and stores nothing; BIRD's parser refusing the file counts too),
//   404 for an id that names nothing, 500 for a failure of the host;
//   successes the record or list itself (a list [] when empty), or
//   {"status": "success", ...} after a save or state change and
//   {"status": "deleted"} after a delete.
// Secrets (a peer's password, a template's authentication key) are left out
// of the lists for sessions of the read role.

#include "dynamicrouting/api_handlers.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/answer.h"
#include "api/bodies.h"
#include "core/strings.h"
#include "dynamicrouting/manager.h"

namespace quenzo::dynamicrouting {

using api::Request;
using api::Response;
using api::SortedObject;
using api::writeJSON;
using api::writeTextError;

namespace {

bool ReadRole(const Request& r) {
  auto session = api::getSessionFromContext(r.Context());
  return session && session->role == "read";
}

// The body as a record; on failure the 400 answer is written.
template <class Record>
std::optional<Record> DecodeBody(const Request& r, Response& w) {
  // A filter's rule text may be a whole program; every other text is held
  // to the shared bound of stored texts.
  constexpr core::json::Limits kRuleTextLimits{.max_text_bytes = 64 * 1024};
  auto record = core::json::DecodeBody<Record>(
      r.body, std::is_same_v<Record, RoutingFilterRule> ? kRuleTextLimits : core::json::kBodyLimits);
  if (!record) {
    writeTextError(w, 400, "Invalid JSON: " + record.error().Message());
    return std::nullopt;
  }
  return std::move(*record);
}

// {"status": "success", key: record}
template <class Record>
void WriteSaved(Response& w, std::string_view key, const Record& record) {
  writeJSON(w, 200, SortedObject({{key, core::json::ToValue(record)}, {"status", "success"}}));
}

void WriteDone(Response& w, const core::Result<void>& done, const api::Value& success) {
  if (!done) {
    writeTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, success);
}

// Decodes, checks the required field (required returns the 400 text, or
// nothing), saves through the manager and answers {"status":"success",
// key: the record as stored}.
template <class Record, class Required, class Save>
void SaveRecord(Request& r, Response& w, std::string_view key, Required required, Save save) {
  auto record = DecodeBody<Record>(r, w);
  if (!record) {
    return;
  }
  if (std::optional<std::string_view> missing = required(*record)) {
    writeTextError(w, 400, *missing);
    return;
  }
  if (auto done = save(*record); !done) {
    writeTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteSaved(w, key, *record);
}

// The same for the filter lists, whose answer carries the id alone.
template <class Record, class Required, class Save>
void SaveListRecord(Request& r, Response& w, Required required, Save save) {
  auto record = DecodeBody<Record>(r, w);
  if (!record) {
    return;
  }
  if (std::optional<std::string_view> missing = required(*record)) {
    writeTextError(w, 400, *missing);
    return;
  }
  if (auto done = save(*record); !done) {
    writeTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SortedObject({{"id", record->id}, {"status", "success"}}));
}

template <class Delete>
void DeleteRecord(Request& r, Response& w, std::string_view missing_id, Delete remove) {
  std::string id(r.PathValue("id"));
  if (id.empty()) {
    writeTextError(w, 400, missing_id);
    return;
  }
  WriteDone(w, remove(id), api::StatusBody("deleted"));
}

// missing_id: the 400 text of a route whose empty id is refused before the
// body is read; empty where the route has none.
template <class Set>
void SetRecordState(Request& r, Response& w, std::string_view missing_id, Set set) {
  std::string id(r.PathValue("id"));
  if (!missing_id.empty() && id.empty()) {
    writeTextError(w, 400, missing_id);
    return;
  }
  auto body = core::json::DecodeBody<api::DisabledStateBody>(r.body);
  if (!body) {
    writeTextError(w, 400, "Invalid JSON");
    return;
  }
  WriteDone(w, set(id, body->disabled), SortedObject({{"disabled", body->disabled}, {"status", "success"}}));
}

constexpr auto kNothingRequired = [](const auto&) -> std::optional<std::string_view> { return std::nullopt; };

// The routes as one JSON array, written route by route as the daemon's
// client reads them. A client that goes away stops the daemon's client; a
// listing that fails after some routes is not closed, so the answer ends
// without its last chunk rather than pass for the whole table. One that
// fails before any route is the empty list (the daemon cannot be asked).
bool WriteBGPRoutes(Manager& m, api::BodySink& out) {
  bool open = out.Write("[");
  bool first = true;
  std::string item;
  auto listed = m.ForEachBGPRoute(
      [&](BGPRoute&& route) {
        if (!open) {
          return;
        }
        item.assign(first ? "" : ",");
        item += core::json::EncodeBody(route);
        item.pop_back();  // the body form's newline
        first = false;
        open = out.Write(item);
      },
      out.StopToken());
  if (!open || (!listed && !first)) {
    return false;
  }
  return out.Write("]\n");
}

}  // namespace

// --- BGP and the summary -------------------------------------------------------

void handleDynamicRoutingSummary(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetSummary()); }

void handleGetBGPInstance(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetBGPInstance()); }

void handleUpdateBGPInstance(Manager& m, Request& r, Response& w) {
  auto inst = DecodeBody<BGPInstance>(r, w);
  if (!inst) {
    return;
  }
  if (auto done = m.UpdateBGPInstance(*inst); !done) {
    writeTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, m.GetBGPInstance());
}

void handleListBGPPeers(Manager& m, Request& r, Response& w) {
  std::vector<BGPPeer> peers = m.ListBGPPeers();
  if (ReadRole(r)) {
    for (BGPPeer& p : peers) {
      p.password.clear();
    }
  }
  writeJSON(w, 200, peers);
}

void handleSaveBGPPeer(Manager& m, Request& r, Response& w) {
  SaveRecord<BGPPeer>(
      r, w, "peer",
      [](const BGPPeer& p) -> std::optional<std::string_view> {
        if (p.remote_address.empty() || p.remote_as == 0) {
          return "remote_address and remote_as are required";
        }
        return std::nullopt;
      },
      [&m](BGPPeer& p) { return m.SaveBGPPeer(p); });
}

void handleDeleteBGPPeer(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing peer id", [&m](std::string_view id) { return m.DeleteBGPPeer(id); });
}

void handleSetBGPPeerState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "", [&m](std::string_view id, bool disabled) { return m.SetBGPPeerState(id, disabled); });
}

void handleListBGPNetworks(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListBGPNetworks()); }

void handleSaveBGPNetwork(Manager& m, Request& r, Response& w) {
  SaveRecord<BGPNetwork>(
      r, w, "network",
      [](const BGPNetwork& n) -> std::optional<std::string_view> {
        if (n.network.empty()) {
          return "network (CIDR) is required";
        }
        return std::nullopt;
      },
      [&m](BGPNetwork& n) { return m.SaveBGPNetwork(n); });
}

void handleDeleteBGPNetwork(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing network id", [&m](std::string_view id) { return m.DeleteBGPNetwork(id); });
}

void handleGetBGPRoutes(Manager& m, Request&, Response& w) {
  api::SetHeader(w, "Content-Type", "application/json");
  w.status = 200;
  w.body.clear();
  w.producer = [&m](api::BodySink& out) { return WriteBGPRoutes(m, out); };
}

// --- OSPF ------------------------------------------------------------------------

void handleListOSPFInstances(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListOSPFInstances()); }

void handleSaveOSPFInstance(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFInstance>(r, w, "instance", kNothingRequired,
                           [&m](OSPFInstance& inst) { return m.SaveOSPFInstance(inst); });
}

void handleDeleteOSPFInstance(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing instance id", [&m](std::string_view id) { return m.DeleteOSPFInstance(id); });
}

void handleSetOSPFInstanceState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "", [&m](std::string_view id, bool disabled) { return m.SetOSPFInstanceState(id, disabled); });
}

void handleGetOSPFInstance(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetOSPFInstance()); }

void handleUpdateOSPFInstance(Manager& m, Request& r, Response& w) {
  auto inst = DecodeBody<OSPFInstance>(r, w);
  if (!inst) {
    return;
  }
  if (auto done = m.UpdateOSPFInstance(std::move(*inst)); !done) {
    writeTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  // The first stored instance, which need not be the one just saved.
  writeJSON(w, 200, m.GetOSPFInstance());
}

void handleListOSPFAreas(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListOSPFAreas()); }

void handleSaveOSPFArea(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFArea>(
      r, w, "area",
      [](OSPFArea& a) -> std::optional<std::string_view> {
        if (a.area_id.empty()) {
          a.area_id = "0.0.0.0";
        }
        return std::nullopt;
      },
      [&m](OSPFArea& a) { return m.SaveOSPFArea(a); });
}

void handleDeleteOSPFArea(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing area id", [&m](std::string_view id) { return m.DeleteOSPFArea(id); });
}

void handleSetOSPFAreaState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "", [&m](std::string_view id, bool disabled) { return m.SetOSPFAreaState(id, disabled); });
}

void handleListOSPFAreaRanges(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListOSPFAreaRanges()); }

void handleSaveOSPFAreaRange(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFAreaRange>(
      r, w, "area_range",
      [](const OSPFAreaRange& a) -> std::optional<std::string_view> {
        if (a.prefix.empty()) {
          return "Prefix is required";
        }
        return std::nullopt;
      },
      [&m](OSPFAreaRange& a) { return m.SaveOSPFAreaRange(a); });
}

void handleDeleteOSPFAreaRange(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing range id", [&m](std::string_view id) { return m.DeleteOSPFAreaRange(id); });
}

void handleListOSPFInterfaces(Manager& m, Request& r, Response& w) {
  std::vector<OSPFInterface> templates = m.ListOSPFInterfaces();
  if (ReadRole(r)) {
    for (OSPFInterface& t : templates) {
      t.auth_key.clear();
    }
  }
  writeJSON(w, 200, templates);
}

void handleSaveOSPFInterface(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFInterface>(r, w, "interface", kNothingRequired,
                            [&m](OSPFInterface& t) { return m.SaveOSPFInterface(t); });
}

void handleDeleteOSPFInterface(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing interface id", [&m](std::string_view id) { return m.DeleteOSPFInterface(id); });
}

void handleSetOSPFInterfaceState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "", [&m](std::string_view id, bool disabled) { return m.SetOSPFInterfaceState(id, disabled); });
}

void handleGetOSPFInterfacesLive(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetOSPFInterfacesLive()); }

void handleListOSPFStaticNeighbors(Manager& m, Request&, Response& w) {
  writeJSON(w, 200, m.ListOSPFStaticNeighbors());
}

void handleSaveOSPFStaticNeighbor(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFStaticNeighbor>(
      r, w, "neighbor",
      [](const OSPFStaticNeighbor& n) -> std::optional<std::string_view> {
        if (n.address.empty()) {
          return "Address is required";
        }
        return std::nullopt;
      },
      [&m](OSPFStaticNeighbor& n) { return m.SaveOSPFStaticNeighbor(n); });
}

void handleDeleteOSPFStaticNeighbor(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing static neighbor id",
               [&m](std::string_view id) { return m.DeleteOSPFStaticNeighbor(id); });
}

void handleGetOSPFNeighbors(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetOSPFNeighbors()); }

void handleGetOSPFLSA(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetOSPFLSA()); }

void handleGetOSPFRoutes(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetOSPFRoutes()); }

// --- Routing filters ---------------------------------------------------------------

namespace {

std::optional<std::string_view> ChainRequired(const std::string& chain) {
  if (chain.empty()) {
    return "Chain name is required";
  }
  return std::nullopt;
}

// The name is checked trimmed and stored as sent.
std::optional<std::string_view> ListNameRequired(const std::string& name) {
  if (core::TrimSpace(name).empty()) {
    return "List name is required";
  }
  return std::nullopt;
}

}  // namespace

void handleListRoutingFilters(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListRoutingFilters()); }

void handleSaveRoutingFilter(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterRule>(
      r, w,
      [](RoutingFilterRule& rule) {
        auto missing = ChainRequired(rule.chain);
        if (!missing && rule.action.empty() && rule.rule.empty()) {
          rule.action = "accept";
        }
        return missing;
      },
      [&m](RoutingFilterRule& rule) { return m.SaveRoutingFilter(rule); });
}

void handleDeleteRoutingFilter(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing filter rule ID", [&m](std::string_view id) { return m.DeleteRoutingFilter(id); });
}

void handleSetRoutingFilterState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "Missing filter rule ID",
                 [&m](std::string_view id, bool disabled) { return m.SetRoutingFilterState(id, disabled); });
}

void handleListSelectRules(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListSelectRules()); }

void handleSaveSelectRule(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterSelectRule>(
      r, w, [](const RoutingFilterSelectRule& rule) { return ChainRequired(rule.chain); },
      [&m](RoutingFilterSelectRule& rule) { return m.SaveSelectRule(rule); });
}

void handleDeleteSelectRule(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing select rule ID", [&m](std::string_view id) { return m.DeleteSelectRule(id); });
}

void handleSetSelectRuleState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "Missing select rule ID",
                 [&m](std::string_view id, bool disabled) { return m.SetSelectRuleState(id, disabled); });
}

void handleListCommunityLists(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListCommunityLists()); }

void handleSaveCommunityList(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterCommunityList>(
      r, w, [](const RoutingFilterCommunityList& list) { return ListNameRequired(list.name); },
      [&m](RoutingFilterCommunityList& list) { return m.SaveCommunityList(list); });
}

void handleDeleteCommunityList(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing community list ID", [&m](std::string_view id) { return m.DeleteCommunityList(id); });
}

void handleSetCommunityListState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "Missing community list ID",
                 [&m](std::string_view id, bool disabled) { return m.SetCommunityListState(id, disabled); });
}

void handleListASLists(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListASLists()); }

void handleSaveASList(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterASList>(
      r, w, [](const RoutingFilterASList& list) { return ListNameRequired(list.name); },
      [&m](RoutingFilterASList& list) { return m.SaveASList(list); });
}

void handleDeleteASList(Manager& m, Request& r, Response& w) {
  DeleteRecord(r, w, "Missing AS list ID", [&m](std::string_view id) { return m.DeleteASList(id); });
}

void handleSetASListState(Manager& m, Request& r, Response& w) {
  SetRecordState(r, w, "Missing AS list ID",
                 [&m](std::string_view id, bool disabled) { return m.SetASListState(id, disabled); });
}

std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/routing/dynamic/summary", handleDynamicRoutingSummary},
      {"GET /api/routing/bgp/instance", handleGetBGPInstance},
      {"POST /api/routing/bgp/instance", handleUpdateBGPInstance},
      {"GET /api/routing/bgp/peers", handleListBGPPeers},
      {"POST /api/routing/bgp/peers", handleSaveBGPPeer},
      {"DELETE /api/routing/bgp/peers/{id}", handleDeleteBGPPeer},
      {"POST /api/routing/bgp/peers/{id}/state", handleSetBGPPeerState},
      {"GET /api/routing/bgp/networks", handleListBGPNetworks},
      {"POST /api/routing/bgp/networks", handleSaveBGPNetwork},
      {"DELETE /api/routing/bgp/networks/{id}", handleDeleteBGPNetwork},
      {"GET /api/routing/bgp/routes", handleGetBGPRoutes},
      {"GET /api/routing/ospf/instances", handleListOSPFInstances},
      {"POST /api/routing/ospf/instances", handleSaveOSPFInstance},
      {"DELETE /api/routing/ospf/instances/{id}", handleDeleteOSPFInstance},
      {"POST /api/routing/ospf/instances/{id}/state", handleSetOSPFInstanceState},
      {"GET /api/routing/ospf/instance", handleGetOSPFInstance},
      {"POST /api/routing/ospf/instance", handleUpdateOSPFInstance},
      {"GET /api/routing/ospf/areas", handleListOSPFAreas},
      {"POST /api/routing/ospf/areas", handleSaveOSPFArea},
      {"DELETE /api/routing/ospf/areas/{id}", handleDeleteOSPFArea},
      {"POST /api/routing/ospf/areas/{id}/state", handleSetOSPFAreaState},
      {"GET /api/routing/ospf/area-ranges", handleListOSPFAreaRanges},
      {"POST /api/routing/ospf/area-ranges", handleSaveOSPFAreaRange},
      {"DELETE /api/routing/ospf/area-ranges/{id}", handleDeleteOSPFAreaRange},
      {"GET /api/routing/ospf/templates", handleListOSPFInterfaces},
      {"GET /api/routing/ospf/interfaces", handleListOSPFInterfaces},
      {"POST /api/routing/ospf/templates", handleSaveOSPFInterface},
      {"POST /api/routing/ospf/interfaces", handleSaveOSPFInterface},
      {"DELETE /api/routing/ospf/templates/{id}", handleDeleteOSPFInterface},
      {"DELETE /api/routing/ospf/interfaces/{id}", handleDeleteOSPFInterface},
      {"POST /api/routing/ospf/templates/{id}/state", handleSetOSPFInterfaceState},
      {"POST /api/routing/ospf/interfaces/{id}/state", handleSetOSPFInterfaceState},
      {"GET /api/routing/ospf/interfaces-live", handleGetOSPFInterfacesLive},
      {"GET /api/routing/ospf/static-neighbors", handleListOSPFStaticNeighbors},
      {"POST /api/routing/ospf/static-neighbors", handleSaveOSPFStaticNeighbor},
      {"DELETE /api/routing/ospf/static-neighbors/{id}", handleDeleteOSPFStaticNeighbor},
      {"GET /api/routing/ospf/neighbors", handleGetOSPFNeighbors},
      {"GET /api/routing/ospf/lsa", handleGetOSPFLSA},
      {"GET /api/routing/ospf/routes", handleGetOSPFRoutes},
      {"GET /api/routing/filters", handleListRoutingFilters},
      {"GET /api/routing/filters/rules", handleListRoutingFilters},
      {"POST /api/routing/filters", handleSaveRoutingFilter},
      {"POST /api/routing/filters/rules", handleSaveRoutingFilter},
      {"DELETE /api/routing/filters/{id}", handleDeleteRoutingFilter},
      {"DELETE /api/routing/filters/rules/{id}", handleDeleteRoutingFilter},
      {"POST /api/routing/filters/{id}/state", handleSetRoutingFilterState},
      {"POST /api/routing/filters/rules/{id}/state", handleSetRoutingFilterState},
      {"GET /api/routing/filters/select-rules", handleListSelectRules},
      {"POST /api/routing/filters/select-rules", handleSaveSelectRule},
      {"DELETE /api/routing/filters/select-rules/{id}", handleDeleteSelectRule},
      {"POST /api/routing/filters/select-rules/{id}/state", handleSetSelectRuleState},
      {"GET /api/routing/filters/community-lists", handleListCommunityLists},
      {"POST /api/routing/filters/community-lists", handleSaveCommunityList},
      {"DELETE /api/routing/filters/community-lists/{id}", handleDeleteCommunityList},
      {"POST /api/routing/filters/community-lists/{id}/state", handleSetCommunityListState},
      {"GET /api/routing/filters/as-lists", handleListASLists},
      {"POST /api/routing/filters/as-lists", handleSaveASList},
      {"DELETE /api/routing/filters/as-lists/{id}", handleDeleteASList},
      {"POST /api/routing/filters/as-lists/{id}/state", handleSetASListState},
  };
  return kRoutes;
}

}  // namespace quenzo::dynamicrouting
