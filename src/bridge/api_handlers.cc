// The bridge endpoints: bridges with their addresses, bridge ports, bridge
// VLAN entries, the forwarding table and the summary. Each handler decodes
// its input, makes one call of the bridge manager and writes one answer; the
// manager checks names and addresses and makes every other decision. Input
// the handler itself rejects answers 400, every manager error 500.

#include "bridge/api_handlers.h"

#include "api/answer.h"
#include "api/bodies.h"
#include "api/record_routes.h"
#include "bridge/bridge_manager.h"
#include "core/strings.h"

namespace quenzo::bridge {

using api::Request;
using api::Value;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

namespace {

// Translates bridge requests into calls on a BridgeManager passed in by reference, keeping no
// state between requests. The route table at the end ties each method and path to a handler. Saves
// share one template and address changes one flagged function, while deletes and state changes
// hand a lambda with the manager call to the common api helpers. Where a body is decoded here, a
// failed decode ends the request before the manager is reached, and a manager error gets its
// status from api::ErrorStatus.
struct IPBody {
  std::string ip;
};
QUENZO_JSON_FIELDS(IPBody, F("ip", &IPBody::ip));

struct FlushBody {
  std::string bridge;
};
QUENZO_JSON_FIELDS(FlushBody, F("bridge", &FlushBody::bridge));

// Callers must name Record, since it cannot be deduced from the arguments; SaveFn is deduced. save
// has to accept a Record by value and return a result whose value can be written as the id.
template <class Record, class SaveFn>
void SaveRecord(Request& r, Response& w, SaveFn save) {
  auto record = api::ReadBody<Record>(r, w, {.always_reason = true});
  if (!record) {
    // ReadBody was given w and answers a rejected body itself, so writing here would produce a
    // second answer.
    return;
  }
  // The manager fills in defaults and a new id; the answer carries the id
  // the record is stored under, so a client can address what it made.
  auto stored = save(std::move(*record));
  if (!stored) {
    WriteError(w, api::ErrorStatus(stored.error()), stored.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"id", *stored}}));
}

}  // namespace

// The request is unnamed because nothing in it is used, but the parameter must stay: every handler
// in the route table has the same signature.
void HandleBridgeSummary(BridgeManager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetSummary()); }

void HandleListBridges(BridgeManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListBridges()); }

void HandleSaveBridge(BridgeManager& m, Request& r, Response& w) {
  // The lambda takes the record by value, so it is moved from the decoded body through to the
  // manager.
  SaveRecord<BridgeInstance>(r, w, [&m](BridgeInstance b) { return m.SaveBridge(std::move(b)); });
}

void HandleDeleteBridge(BridgeManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, {}, [&m](std::string_view id) { return m.DeleteBridge(id); });
}

void HandleSetBridgeState(BridgeManager& m, Request& r, Response& w) {
  // The flag has the sense of "disabled" and is passed on uninverted: true turns the bridge off,
  // false turns it on. The port and VLAN handlers do the same.
  api::SetRecordState(r, w, {}, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetBridgeState(id, disabled); });
}

namespace {

// Serves both adding and removing, with add choosing the manager call. The address comes from the
// body in both cases, so the DELETE request needs a body too.
void ChangeBridgeIP(BridgeManager& m, Request& r, Response& w, bool add) {
  auto body = api::ReadBody<IPBody>(r, w, {.unread = "ip address is required"});
  if (!body) {
    return;
  }
  // Catches a body that decodes but names no address, such as {"ip":""}; the text matches the one
  // for an unreadable body.
  if (body->ip.empty()) {
    WriteError(w, 400, "ip address is required");
    return;
  }
  // The path value may name the bridge by id or by name.
  std::string id(r.PathValue("id"));
  auto done = add ? m.AddBridgeIP(id, body->ip) : m.DeleteBridgeIP(id, body->ip);
  if (!done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  // Echoes the client's own values: a request that addressed the bridge by name gets that name
  // back under "id", not the stored id.
  WriteJSON(w, 200, SuccessBody({{"id", id}, {"ip", body->ip}}));
}

}  // namespace

void HandleAddBridgeIP(BridgeManager& m, Request& r, Response& w) { ChangeBridgeIP(m, r, w, true); }

void HandleDeleteBridgeIP(BridgeManager& m, Request& r, Response& w) { ChangeBridgeIP(m, r, w, false); }

void HandleListBridgePorts(BridgeManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListPorts()); }

void HandleSaveBridgePort(BridgeManager& m, Request& r, Response& w) {
  SaveRecord<BridgePort>(r, w, [&m](BridgePort p) { return m.SavePort(std::move(p)); });
}

void HandleDeleteBridgePort(BridgeManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, {}, [&m](std::string_view id) { return m.DeletePort(id); });
}

void HandleSetBridgePortState(BridgeManager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, {}, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetPortState(id, disabled); });
}

void HandleListBridgeVLANs(BridgeManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListVLANs()); }

void HandleSaveBridgeVLAN(BridgeManager& m, Request& r, Response& w) {
  SaveRecord<BridgeVLAN>(r, w, [&m](BridgeVLAN v) { return m.SaveVLAN(std::move(v)); });
}

void HandleDeleteBridgeVLAN(BridgeManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, {}, [&m](std::string_view id) { return m.DeleteVLAN(id); });
}

void HandleSetBridgeVLANState(BridgeManager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, {}, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.SetVLANState(id, disabled); });
}

void HandleListBridgeHosts(BridgeManager& m, Request& r, Response& w) {
  // Absent and empty both list every bridge's entries.
  auto hosts = m.ListHosts(r.Query("bridge"));
  // Must come before any use of the list, because hosts holds no value when the call failed.
  if (!hosts) {
    WriteError(w, api::ErrorStatus(hosts.error()), hosts.error().Message());
    return;
  }
  // With no entries the answer is a JSON null rather than a list, so clients must accept null
  // before iterating.
  if (hosts->empty()) {
    WriteJSON(w, 200, Value());  // null
    return;
  }
  WriteJSON(w, 200, *hosts);
}

void HandleFlushBridgeHosts(BridgeManager& m, Request& r, Response& w) {
  FlushBody body;
  // A missing body is not an error at this point; body.bridge then stays empty and the next check
  // answers 400.
  if (!api::ReadBodyInto(r, w, body, {.may_be_empty = true})) {
    return;
  }
  // Unlike the listing, where an empty name selects every bridge, a flush must name its bridge, so
  // leaving the name out cannot clear all of them.
  if (body.bridge.empty()) {
    WriteError(w, 400, "bridge is required");
    return;
  }
  if (auto done = m.FlushHosts(body.bridge); !done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"bridge", body.bridge}}));
}

std::span<const api::RouteRow<BridgeManager>> Routes() {
  // Static storage is required: the returned span only points at the rows, and an ordinary local
  // array would be gone once the function returns. The {id} in a pattern is the name handlers pass
  // to PathValue, so the two must change together.
  static constexpr api::RouteRow<BridgeManager> kRoutes[] = {
      {"GET /api/bridge/summary", HandleBridgeSummary},
      {"GET /api/bridge/bridges", HandleListBridges},
      {"POST /api/bridge/bridges", HandleSaveBridge},
      {"DELETE /api/bridge/bridges/{id}", HandleDeleteBridge},
      {"POST /api/bridge/bridges/{id}/state", HandleSetBridgeState},
      {"POST /api/bridge/bridges/{id}/ip", HandleAddBridgeIP},
      {"DELETE /api/bridge/bridges/{id}/ip", HandleDeleteBridgeIP},
      {"GET /api/bridge/ports", HandleListBridgePorts},
      {"POST /api/bridge/ports", HandleSaveBridgePort},
      {"DELETE /api/bridge/ports/{id}", HandleDeleteBridgePort},
      {"POST /api/bridge/ports/{id}/state", HandleSetBridgePortState},
      {"GET /api/bridge/vlans", HandleListBridgeVLANs},
      {"POST /api/bridge/vlans", HandleSaveBridgeVLAN},
      {"DELETE /api/bridge/vlans/{id}", HandleDeleteBridgeVLAN},
      {"POST /api/bridge/vlans/{id}/state", HandleSetBridgeVLANState},
      {"GET /api/bridge/hosts", HandleListBridgeHosts},
      {"POST /api/bridge/hosts/flush", HandleFlushBridgeHosts},
  };
  return kRoutes;
}

}  // namespace quenzo::bridge
