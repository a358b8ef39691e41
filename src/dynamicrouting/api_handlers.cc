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
#include "api/record_routes.h"
#include "core/strings.h"
#include "dynamicrouting/manager.h"

namespace quenzo::dynamicrouting {

using api::Request;
using api::Response;
using api::SortedObject;
using api::WriteJSON;
using api::WriteTextError;

namespace {

// Only a session whose role is exactly "read" counts; without a session the answer is false. The
// two lists that hold secrets ask this before they are written out.
bool ReadRole(const Request& r) {
  auto session = api::GetSessionFromContext(r.Context());
  return session && session->role == "read";
}

// How a record's body is read. A filter's rule text may be a whole
// program; every other text is held to the shared bound of stored texts.
template <class Record>
constexpr api::BodyAnswer kRecordBody = [] {
  // A copy of the shared JSON answer, adjusted at compile time, so raising the limit for one
  // record type leaves the bound of the others as it was.
  api::BodyAnswer how = api::kInvalidJSON;
  // The larger bound covers each text of a filter rule's body, not the rule text alone, because
  // the limit is set per record type and not per field.
  if (std::is_same_v<Record, RoutingFilterRule>) {
    how.limits.max_text_bytes = 64 * 1024;
  }
  return how;
}();

// {"status": "success", key: record}
template <class Record>
void WriteSaved(Response& w, std::string_view key, const Record& record) {
  // The key differs per record type, so a saved peer is answered as {"peer": {...}, "status":
  // "success"}.
  WriteJSON(w, 200, SortedObject({{key, core::json::ToValue(record)}, {"status", "success"}}));
}

// Decodes, checks the required field (required returns the 400 text, or
// nothing), saves through the manager and answers {"status":"success",
// key: the record as stored}.
template <class Record, class Required, class Save>
void SaveRecord(Request& r, Response& w, std::string_view key, Required required, Save save) {
  // ReadBody is given w so that it can answer a body it refuses; an empty result therefore means
  // the handler must return without writing a second answer.
  auto record = api::ReadBody<Record>(r, w, kRecordBody<Record>);
  if (!record) {
    return;
  }
  // The view must outlive the call that returns it, which holds for the string literals used here.
  // The callback gets the record itself, not a copy, so a default it fills in is what save then
  // receives and what the answer shows.
  if (std::optional<std::string_view> missing = required(*record)) {
    WriteTextError(w, 400, *missing);
    return;
  }
  // save works on the same record. When it fails, the status follows from the kind of error and
  // the record is not echoed, so a client never takes a refused record for a stored one.
  if (auto done = save(*record); !done) {
    WriteTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteSaved(w, key, *record);
}

// The same for the filter lists, whose answer carries the id alone.
template <class Record, class Required, class Save>
void SaveListRecord(Request& r, Response& w, Required required, Save save) {
  auto record = api::ReadBody<Record>(r, w, kRecordBody<Record>);
  if (!record) {
    return;
  }
  // As in SaveRecord, this runs before save and may fill in defaults; the routing filter's check
  // relies on that for its action.
  if (std::optional<std::string_view> missing = required(*record)) {
    WriteTextError(w, 400, *missing);
    return;
  }
  if (auto done = save(*record); !done) {
    WriteTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  // The id is read only after save has returned, so an id that save puts into the record reaches
  // the client.
  WriteJSON(w, 200, SortedObject({{"id", record->id}, {"status", "success"}}));
}

// {"status":"deleted"} after a delete, {"disabled":...,"status":"success"}
// after a state change.
api::Value RecordChanged(const api::RecordDone& done) {
  // An empty flag marks a delete. A state change carries the name of the changed key and its new
  // value, so disabling a record answers {"disabled": true, "status": "success"}.
  if (done.flag.empty()) {
    return api::StatusBody("deleted");
  }
  return SortedObject({{done.flag, done.value}, {"status", "success"}});
}

// The delete and state routes' answers. missing: the 400 text of a route
// whose empty id is refused before the body is read; empty where the
// route has none.
constexpr api::RecordAnswers Records(std::string_view missing) {
  // Deletes and state changes share RecordChanged, which tells them apart by the flag; only the
  // text for an empty id varies between routes.
  return {.shape = api::ErrorShape::kText, .missing = missing, .success = &RecordChanged};
}

// The parameter is generic so that one constant serves different record types. It leaves the
// judgement of every field to the manager's save, whose refusal still becomes an error answer.
constexpr auto kNothingRequired = [](const auto&) -> std::optional<std::string_view> { return std::nullopt; };

// The routes as one JSON array, written route by route as the daemon's
// client reads them. A client that goes away stops the daemon's client; a
// listing that fails after some routes is not closed, so the answer ends
// without its last chunk rather than pass for the whole table. One that
// fails before any route is the empty list (the daemon cannot be asked).
bool WriteBGPRoutes(Manager& m, api::BodySink& out) {
  // open remembers whether the last write was accepted. first has two uses: it decides whether a
  // comma is needed, and after the listing it tells whether any route was reached, which settles
  // how a failure is answered.
  bool open = out.Write("[");
  bool first = true;
  std::string item;
  auto listed = m.ForEachBGPRoute(
      [&](BGPRoute&& route) {
        // The callback returns nothing and so cannot end the listing itself. Routes that still
        // arrive after a refused write are dropped here, until the stop token passed below ends
        // the listing.
        if (!open) {
          return;
        }
        // item lives outside the callback so its buffer can be reused from route to route. The
        // comma goes in front of every route but the first, so no trailing comma has to be
        // removed: the pieces are "[", "{...}", ",{...}" and "]\n".
        item.assign(first ? "" : ",");
        item += core::json::EncodeBody(route);
        // This relies on EncodeBody ending its text with exactly one newline. If it stopped doing
        // so, the closing brace of each route would be cut off instead.
        item.pop_back();  // the body form's newline
        first = false;
        open = out.Write(item);
      },
      out.StopToken());
  // Returning false leaves the array unclosed. With a client that still reads, a failure after
  // three routes ends here, while a failure before the first one falls through and completes "["
  // to "[]\n". A refused write ends here whatever the listing reported.
  if (!open || (!listed && !first)) {
    return false;
  }
  return out.Write("]\n");
}

}  // namespace

// --- BGP and the summary -------------------------------------------------------

void HandleDynamicRoutingSummary(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetSummary()); }

void HandleGetBGPInstance(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetBGPInstance()); }

// Does not go through SaveRecord, because the answer is the bare instance and not an object with a
// status.
void HandleUpdateBGPInstance(Manager& m, Request& r, Response& w) {
  auto inst = api::ReadBody<BGPInstance>(r, w, kRecordBody<BGPInstance>);
  if (!inst) {
    return;
  }
  // The instance is read back only after the update succeeded; on an error the client gets the
  // error text and no instance.
  if (auto done = m.UpdateBGPInstance(*inst); !done) {
    WriteTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, m.GetBGPInstance());
}

// The vector belongs to this call, so blanking passwords in it changes the answer and not what the
// manager holds. The blanking has to come before WriteJSON, which turns the list into the body.
void HandleListBGPPeers(Manager& m, Request& r, Response& w) {
  std::vector<BGPPeer> peers = m.ListBGPPeers();
  if (ReadRole(r)) {
    for (BGPPeer& p : peers) {
      p.password.clear();
    }
  }
  WriteJSON(w, 200, peers);
}

// Unlike the list, the answer to a save has no check of the role: it contains the record as it
// stands after the save, password included.
void HandleSaveBGPPeer(Manager& m, Request& r, Response& w) {
  SaveRecord<BGPPeer>(
      r, w, "peer",
      [](const BGPPeer& p) -> std::optional<std::string_view> {
        // An AS number of 0 counts as not given. Both fields share one message, so the client is
        // not told which of the two was missing; the form of the address is left to the manager.
        if (p.remote_address.empty() || p.remote_as == 0) {
          return "remote_address and remote_as are required";
        }
        return std::nullopt;
      },
      [&m](BGPPeer& p) { return m.SaveBGPPeer(p); });
}

// The text is what a request with an empty id gets as its 400 answer; the manager is called
// through the lambda with the id alone.
void HandleDeleteBGPPeer(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing peer id"), [&m](std::string_view id) { return m.DeleteBGPPeer(id); });
}

// No text for an empty id is given here, so such a request is not refused before its body is read.
// kDisabled sets the sense of the value: true switches the peer off, false switches it on again.
void HandleSetBGPPeerState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records(""), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetBGPPeerState(id, disabled); });
}

void HandleListBGPNetworks(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListBGPNetworks()); }

void HandleSaveBGPNetwork(Manager& m, Request& r, Response& w) {
  SaveRecord<BGPNetwork>(
      r, w, "network",
      [](const BGPNetwork& n) -> std::optional<std::string_view> {
        // Only an empty value is caught here; whether the text really is a prefix is for the
        // manager to say.
        if (n.network.empty()) {
          return "network (CIDR) is required";
        }
        return std::nullopt;
      },
      [&m](BGPNetwork& n) { return m.SaveBGPNetwork(n); });
}

void HandleDeleteBGPNetwork(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing network id"), [&m](std::string_view id) { return m.DeleteBGPNetwork(id); });
}

// Nothing is listed while the handler runs. It fixes the headers and status and leaves the body to
// the producer, so a large table need not be held in memory as one text.
void HandleGetBGPRoutes(Manager& m, Request&, Response& w) {
  api::SetHeader(w, "Content-Type", "application/json");
  // The status is settled before the first route is asked for, so a listing that fails later can
  // no longer become an error status. WriteBGPRoutes signals it through its return value instead.
  w.status = 200;
  w.body.clear();
  // The lambda outlives this handler and holds the manager by reference, so the manager must stay
  // alive until the answer has been sent. The request and response are deliberately not captured.
  w.producer = [&m](api::BodySink& out) { return WriteBGPRoutes(m, out); };
}

// --- OSPF ------------------------------------------------------------------------

void HandleListOSPFInstances(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListOSPFInstances()); }

// No field is demanded before the save, so a body that decodes goes straight to the manager, which
// may still refuse it.
void HandleSaveOSPFInstance(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFInstance>(r, w, "instance", kNothingRequired,
                           [&m](OSPFInstance& inst) { return m.SaveOSPFInstance(inst); });
}

void HandleDeleteOSPFInstance(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing instance id"),
                    [&m](std::string_view id) { return m.DeleteOSPFInstance(id); });
}

// Follows the same pattern as the BGP peer state: the body is read without a prior check for an
// empty id, and the value handed on is "disabled", not "enabled".
void HandleSetOSPFInstanceState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records(""), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetOSPFInstanceState(id, disabled); });
}

void HandleGetOSPFInstance(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetOSPFInstance()); }

void HandleUpdateOSPFInstance(Manager& m, Request& r, Response& w) {
  auto inst = api::ReadBody<OSPFInstance>(r, w, kRecordBody<OSPFInstance>);
  if (!inst) {
    return;
  }
  // The decoded instance is moved into the manager and must not be used afterwards; this is a
  // further reason why the answer is fetched again below and not taken from inst.
  if (auto done = m.UpdateOSPFInstance(std::move(*inst)); !done) {
    WriteTextError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  // The first stored instance, which need not be the one just saved.
  WriteJSON(w, 200, m.GetOSPFInstance());
}

void HandleListOSPFAreas(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListOSPFAreas()); }

void HandleSaveOSPFArea(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFArea>(
      r, w, "area",
      [](OSPFArea& a) -> std::optional<std::string_view> {
        // The callback takes the area by non-const reference because it repairs instead of
        // refusing: an area without an id becomes the OSPF backbone, 0.0.0.0. The default is set
        // before the save, so the stored record and the answer both carry it.
        if (a.area_id.empty()) {
          a.area_id = "0.0.0.0";
        }
        return std::nullopt;
      },
      [&m](OSPFArea& a) { return m.SaveOSPFArea(a); });
}

void HandleDeleteOSPFArea(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing area id"), [&m](std::string_view id) { return m.DeleteOSPFArea(id); });
}

void HandleSetOSPFAreaState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records(""), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetOSPFAreaState(id, disabled); });
}

void HandleListOSPFAreaRanges(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListOSPFAreaRanges()); }

void HandleSaveOSPFAreaRange(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFAreaRange>(
      r, w, "area_range",
      [](const OSPFAreaRange& a) -> std::optional<std::string_view> {
        // The prefix is the one field demanded here; anything else wrong with the range comes back
        // as the manager's own error.
        if (a.prefix.empty()) {
          return "Prefix is required";
        }
        return std::nullopt;
      },
      [&m](OSPFAreaRange& a) { return m.SaveOSPFAreaRange(a); });
}

void HandleDeleteOSPFAreaRange(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing range id"), [&m](std::string_view id) { return m.DeleteOSPFAreaRange(id); });
}

// Serves both the templates and the interfaces path, so the authentication key is blanked for the
// read role on either one. The blanking works on this call's own vector and leaves the stored keys
// alone.
void HandleListOSPFInterfaces(Manager& m, Request& r, Response& w) {
  std::vector<OSPFInterface> templates = m.ListOSPFInterfaces();
  if (ReadRole(r)) {
    for (OSPFInterface& t : templates) {
      t.auth_key.clear();
    }
  }
  WriteJSON(w, 200, templates);
}

// Nothing is demanded up front. The answer holds the whole template under "interface", whichever
// of the two paths the request used.
void HandleSaveOSPFInterface(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFInterface>(r, w, "interface", kNothingRequired,
                            [&m](OSPFInterface& t) { return m.SaveOSPFInterface(t); });
}

void HandleDeleteOSPFInterface(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing interface id"),
                    [&m](std::string_view id) { return m.DeleteOSPFInterface(id); });
}

void HandleSetOSPFInterfaceState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records(""), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetOSPFInterfaceState(id, disabled); });
}

void HandleGetOSPFInterfacesLive(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetOSPFInterfacesLive()); }

void HandleListOSPFStaticNeighbors(Manager& m, Request&, Response& w) {
  WriteJSON(w, 200, m.ListOSPFStaticNeighbors());
}

void HandleSaveOSPFStaticNeighbor(Manager& m, Request& r, Response& w) {
  SaveRecord<OSPFStaticNeighbor>(
      r, w, "neighbor",
      [](const OSPFStaticNeighbor& n) -> std::optional<std::string_view> {
        // Checks for presence only: a text that is not an address passes here and is left to the
        // manager.
        if (n.address.empty()) {
          return "Address is required";
        }
        return std::nullopt;
      },
      [&m](OSPFStaticNeighbor& n) { return m.SaveOSPFStaticNeighbor(n); });
}

void HandleDeleteOSPFStaticNeighbor(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing static neighbor id"),
                    [&m](std::string_view id) { return m.DeleteOSPFStaticNeighbor(id); });
}

void HandleGetOSPFNeighbors(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetOSPFNeighbors()); }

void HandleGetOSPFLSA(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetOSPFLSA()); }

void HandleGetOSPFRoutes(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetOSPFRoutes()); }

// --- Routing filters ---------------------------------------------------------------

namespace {

// Shared by the filter rules and the select rules. It looks for an empty name only, so a chain
// named by blanks passes this check, unlike a list name.
std::optional<std::string_view> ChainRequired(const std::string& chain) {
  if (chain.empty()) {
    return "Chain name is required";
  }
  return std::nullopt;
}

// The name is checked trimmed and stored as sent.
std::optional<std::string_view> ListNameRequired(const std::string& name) {
  // "  " is refused, while " x " passes and keeps its blanks, because the trimmed text is used for
  // this test alone.
  if (core::TrimSpace(name).empty()) {
    return "List name is required";
  }
  return std::nullopt;
}

}  // namespace

void HandleListRoutingFilters(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListRoutingFilters()); }

void HandleSaveRoutingFilter(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterRule>(
      r, w,
      [](RoutingFilterRule& rule) {
        // The default below is applied only when the chain is present, so a rule that is about to
        // be refused is left unchanged.
        auto missing = ChainRequired(rule.chain);
        // A rule with neither an action nor a rule text becomes a plain "accept". When the text is
        // given and the action is not, the action stays empty, so the default never adds an accept
        // to a rule the client wrote out itself.
        if (!missing && rule.action.empty() && rule.rule.empty()) {
          rule.action = "accept";
        }
        return missing;
      },
      [&m](RoutingFilterRule& rule) { return m.SaveRoutingFilter(rule); });
}

void HandleDeleteRoutingFilter(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing filter rule ID"),
                    [&m](std::string_view id) { return m.DeleteRoutingFilter(id); });
}

// Here the missing id has its own text, so an empty id is answered with 400 before the body is
// read. The select rule, community list and AS list states do the same; the BGP and OSPF ones do
// not.
void HandleSetRoutingFilterState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records("Missing filter rule ID"), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetRoutingFilterState(id, disabled); });
}

void HandleListSelectRules(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListSelectRules()); }

// The answer carries only the id and the status, so a client that needs the stored select rule has
// to list the rules again.
void HandleSaveSelectRule(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterSelectRule>(
      r, w, [](const RoutingFilterSelectRule& rule) { return ChainRequired(rule.chain); },
      [&m](RoutingFilterSelectRule& rule) { return m.SaveSelectRule(rule); });
}

void HandleDeleteSelectRule(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing select rule ID"),
                    [&m](std::string_view id) { return m.DeleteSelectRule(id); });
}

void HandleSetSelectRuleState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records("Missing select rule ID"), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetSelectRuleState(id, disabled); });
}

void HandleListCommunityLists(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListCommunityLists()); }

// The name is the one field tested before the save; the entries of the list are the manager's to
// judge.
void HandleSaveCommunityList(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterCommunityList>(
      r, w, [](const RoutingFilterCommunityList& list) { return ListNameRequired(list.name); },
      [&m](RoutingFilterCommunityList& list) { return m.SaveCommunityList(list); });
}

void HandleDeleteCommunityList(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing community list ID"),
                    [&m](std::string_view id) { return m.DeleteCommunityList(id); });
}

void HandleSetCommunityListState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records("Missing community list ID"), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetCommunityListState(id, disabled); });
}

void HandleListASLists(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListASLists()); }

// Uses the same name test as the community lists, so both kinds of list refuse a blank name with
// the same words.
void HandleSaveASList(Manager& m, Request& r, Response& w) {
  SaveListRecord<RoutingFilterASList>(
      r, w, [](const RoutingFilterASList& list) { return ListNameRequired(list.name); },
      [&m](RoutingFilterASList& list) { return m.SaveASList(list); });
}

void HandleDeleteASList(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, Records("Missing AS list ID"), [&m](std::string_view id) { return m.DeleteASList(id); });
}

void HandleSetASListState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, Records("Missing AS list ID"), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetASListState(id, disabled); });
}

// Ties each method and path to its handler. Several handlers appear twice on purpose: OSPF
// templates and interfaces are two paths to the same records, as are filters and filters/rules, so
// a change to such a handler shows on both. By contrast, ospf/instances and ospf/instance are
// different handlers: the first lists and saves records, the second works on a single one.
std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/routing/dynamic/summary", HandleDynamicRoutingSummary},
      {"GET /api/routing/bgp/instance", HandleGetBGPInstance},
      {"POST /api/routing/bgp/instance", HandleUpdateBGPInstance},
      {"GET /api/routing/bgp/peers", HandleListBGPPeers},
      {"POST /api/routing/bgp/peers", HandleSaveBGPPeer},
      {"DELETE /api/routing/bgp/peers/{id}", HandleDeleteBGPPeer},
      {"POST /api/routing/bgp/peers/{id}/state", HandleSetBGPPeerState},
      {"GET /api/routing/bgp/networks", HandleListBGPNetworks},
      {"POST /api/routing/bgp/networks", HandleSaveBGPNetwork},
      {"DELETE /api/routing/bgp/networks/{id}", HandleDeleteBGPNetwork},
      {"GET /api/routing/bgp/routes", HandleGetBGPRoutes},
      {"GET /api/routing/ospf/instances", HandleListOSPFInstances},
      {"POST /api/routing/ospf/instances", HandleSaveOSPFInstance},
      {"DELETE /api/routing/ospf/instances/{id}", HandleDeleteOSPFInstance},
      {"POST /api/routing/ospf/instances/{id}/state", HandleSetOSPFInstanceState},
      {"GET /api/routing/ospf/instance", HandleGetOSPFInstance},
      {"POST /api/routing/ospf/instance", HandleUpdateOSPFInstance},
      {"GET /api/routing/ospf/areas", HandleListOSPFAreas},
      {"POST /api/routing/ospf/areas", HandleSaveOSPFArea},
      {"DELETE /api/routing/ospf/areas/{id}", HandleDeleteOSPFArea},
      {"POST /api/routing/ospf/areas/{id}/state", HandleSetOSPFAreaState},
      {"GET /api/routing/ospf/area-ranges", HandleListOSPFAreaRanges},
      {"POST /api/routing/ospf/area-ranges", HandleSaveOSPFAreaRange},
      {"DELETE /api/routing/ospf/area-ranges/{id}", HandleDeleteOSPFAreaRange},
      {"GET /api/routing/ospf/templates", HandleListOSPFInterfaces},
      {"GET /api/routing/ospf/interfaces", HandleListOSPFInterfaces},
      {"POST /api/routing/ospf/templates", HandleSaveOSPFInterface},
      {"POST /api/routing/ospf/interfaces", HandleSaveOSPFInterface},
      {"DELETE /api/routing/ospf/templates/{id}", HandleDeleteOSPFInterface},
      {"DELETE /api/routing/ospf/interfaces/{id}", HandleDeleteOSPFInterface},
      {"POST /api/routing/ospf/templates/{id}/state", HandleSetOSPFInterfaceState},
      {"POST /api/routing/ospf/interfaces/{id}/state", HandleSetOSPFInterfaceState},
      {"GET /api/routing/ospf/interfaces-live", HandleGetOSPFInterfacesLive},
      {"GET /api/routing/ospf/static-neighbors", HandleListOSPFStaticNeighbors},
      {"POST /api/routing/ospf/static-neighbors", HandleSaveOSPFStaticNeighbor},
      {"DELETE /api/routing/ospf/static-neighbors/{id}", HandleDeleteOSPFStaticNeighbor},
      {"GET /api/routing/ospf/neighbors", HandleGetOSPFNeighbors},
      {"GET /api/routing/ospf/lsa", HandleGetOSPFLSA},
      {"GET /api/routing/ospf/routes", HandleGetOSPFRoutes},
      {"GET /api/routing/filters", HandleListRoutingFilters},
      {"GET /api/routing/filters/rules", HandleListRoutingFilters},
      {"POST /api/routing/filters", HandleSaveRoutingFilter},
      {"POST /api/routing/filters/rules", HandleSaveRoutingFilter},
      {"DELETE /api/routing/filters/{id}", HandleDeleteRoutingFilter},
      {"DELETE /api/routing/filters/rules/{id}", HandleDeleteRoutingFilter},
      {"POST /api/routing/filters/{id}/state", HandleSetRoutingFilterState},
      {"POST /api/routing/filters/rules/{id}/state", HandleSetRoutingFilterState},
      {"GET /api/routing/filters/select-rules", HandleListSelectRules},
      {"POST /api/routing/filters/select-rules", HandleSaveSelectRule},
      {"DELETE /api/routing/filters/select-rules/{id}", HandleDeleteSelectRule},
      {"POST /api/routing/filters/select-rules/{id}/state", HandleSetSelectRuleState},
      {"GET /api/routing/filters/community-lists", HandleListCommunityLists},
      {"POST /api/routing/filters/community-lists", HandleSaveCommunityList},
      {"DELETE /api/routing/filters/community-lists/{id}", HandleDeleteCommunityList},
      {"POST /api/routing/filters/community-lists/{id}/state", HandleSetCommunityListState},
      {"GET /api/routing/filters/as-lists", HandleListASLists},
      {"POST /api/routing/filters/as-lists", HandleSaveASList},
      {"DELETE /api/routing/filters/as-lists/{id}", HandleDeleteASList},
      {"POST /api/routing/filters/as-lists/{id}/state", HandleSetASListState},
  };
  // The span only points at the table, so the table has to be static: a plain local array would be
  // gone once this function returned. The length comes from the array, so a new row needs no count
  // to be updated.
  return kRoutes;
}

}  // namespace quenzo::dynamicrouting
