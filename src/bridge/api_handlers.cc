// The bridge endpoints: bridges with their addresses, bridge ports, bridge
// VLAN entries, the forwarding table and the summary. Each handler decodes
// its input, makes one call of the bridge manager and writes one answer; the
// manager checks names and addresses and makes every other decision. Input
// the handler itself rejects answers 400, every manager error 500.

#include "bridge/api_handlers.h"

#include "api/answer.h"
#include "api/bodies.h"
#include "bridge/bridge_manager.h"
#include "core/strings.h"

namespace quenzo::bridge {

using api::Request;
using api::Value;
using api::Response;
using api::SuccessBody;
using api::writeError;
using api::writeJSON;

namespace {

struct IPBody {
  std::string ip;
};
QUENZO_JSON_FIELDS(IPBody, F("ip", &IPBody::ip));

struct FlushBody {
  std::string bridge;
};
QUENZO_JSON_FIELDS(FlushBody, F("bridge", &FlushBody::bridge));

struct DisabledStateBody {
  bool disabled = false;
};
QUENZO_JSON_FIELDS(DisabledStateBody, F("disabled", &DisabledStateBody::disabled));

template <class Record, class SaveFn>
void SaveRecord(Request& r, Response& w, SaveFn save) {
  auto record = core::json::DecodeBody<Record>(r.body);
  if (!record) {
    writeError(w, 400, "invalid request body: " + record.error().Message());
    return;
  }
  // The manager fills in defaults and a new id on its own copy; the answer
  // carries the id the body had (empty for a created record).
  std::string id = record->id;
  if (auto done = save(std::move(*record)); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

template <class DeleteFn>
void DeleteRecord(Request& r, Response& w, DeleteFn remove) {
  std::string id(r.PathValue("id"));
  if (auto done = remove(id); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

template <class StateFn>
void SetRecordState(Request& r, Response& w, StateFn set) {
  std::string id(r.PathValue("id"));
  const std::optional<bool> flag = api::DisabledFlag(r);
  if (!flag) {
    writeError(w, 400, "invalid request body");
    return;
  }
  const bool disabled = *flag;
  if (auto done = set(id, disabled); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"disabled", disabled}, {"id", id}}));
}

}  // namespace

void handleBridgeSummary(BridgeManager& m, Request&, Response& w) { writeJSON(w, 200, m.GetSummary()); }

void handleListBridges(BridgeManager& m, Request&, Response& w) { writeJSON(w, 200, m.ListBridges()); }

void handleSaveBridge(BridgeManager& m, Request& r, Response& w) {
  SaveRecord<BridgeInstance>(r, w, [&m](BridgeInstance b) { return m.SaveBridge(std::move(b)); });
}

void handleDeleteBridge(BridgeManager& m, Request& r, Response& w) {
  DeleteRecord(r, w, [&m](std::string_view id) { return m.DeleteBridge(id); });
}

void handleSetBridgeState(BridgeManager& m, Request& r, Response& w) {
  SetRecordState(r, w, [&m](std::string_view id, bool disabled) { return m.SetBridgeState(id, disabled); });
}

namespace {

void ChangeBridgeIP(BridgeManager& m, Request& r, Response& w, bool add) {
  auto body = core::json::DecodeBody<IPBody>(r.body);
  if (!body) {
    writeError(w, 400, api::BodyRefusal(body.error(), "invalid request body", "ip address is required"));
    return;
  }
  if (body->ip.empty()) {
    writeError(w, 400, "ip address is required");
    return;
  }
  // The path value may name the bridge by id or by name.
  std::string id(r.PathValue("id"));
  auto done = add ? m.AddBridgeIP(id, body->ip) : m.DeleteBridgeIP(id, body->ip);
  if (!done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}, {"ip", body->ip}}));
}

}  // namespace

void handleAddBridgeIP(BridgeManager& m, Request& r, Response& w) { ChangeBridgeIP(m, r, w, true); }

void handleDeleteBridgeIP(BridgeManager& m, Request& r, Response& w) { ChangeBridgeIP(m, r, w, false); }

void handleListBridgePorts(BridgeManager& m, Request&, Response& w) { writeJSON(w, 200, m.ListPorts()); }

void handleSaveBridgePort(BridgeManager& m, Request& r, Response& w) {
  SaveRecord<BridgePort>(r, w, [&m](BridgePort p) { return m.SavePort(std::move(p)); });
}

void handleDeleteBridgePort(BridgeManager& m, Request& r, Response& w) {
  DeleteRecord(r, w, [&m](std::string_view id) { return m.DeletePort(id); });
}

void handleSetBridgePortState(BridgeManager& m, Request& r, Response& w) {
  SetRecordState(r, w, [&m](std::string_view id, bool disabled) { return m.SetPortState(id, disabled); });
}

void handleListBridgeVLANs(BridgeManager& m, Request&, Response& w) { writeJSON(w, 200, m.ListVLANs()); }

void handleSaveBridgeVLAN(BridgeManager& m, Request& r, Response& w) {
  SaveRecord<BridgeVLAN>(r, w, [&m](BridgeVLAN v) { return m.SaveVLAN(std::move(v)); });
}

void handleDeleteBridgeVLAN(BridgeManager& m, Request& r, Response& w) {
  DeleteRecord(r, w, [&m](std::string_view id) { return m.DeleteVLAN(id); });
}

void handleSetBridgeVLANState(BridgeManager& m, Request& r, Response& w) {
  SetRecordState(r, w, [&m](std::string_view id, bool disabled) { return m.SetVLANState(id, disabled); });
}

void handleListBridgeHosts(BridgeManager& m, Request& r, Response& w) {
  // Absent and empty both list every bridge's entries.
  auto hosts = m.ListHosts(r.Query("bridge"));
  if (!hosts) {
    writeError(w, api::ErrorStatus(hosts.error()), hosts.error().Message());
    return;
  }
  if (hosts->empty()) {
    writeJSON(w, 200, Value());  // null
    return;
  }
  writeJSON(w, 200, *hosts);
}

void handleFlushBridgeHosts(BridgeManager& m, Request& r, Response& w) {
  FlushBody body;
  if (!core::TrimSpace(r.body).empty()) {
    if (auto decoded = core::json::DecodeBodyInto(r.body, body); !decoded) {
      writeError(w, 400, api::BodyRefusal(decoded.error()));
      return;
    }
  }
  if (body.bridge.empty()) {
    writeError(w, 400, "bridge is required");
    return;
  }
  if (auto done = m.FlushHosts(body.bridge); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"bridge", body.bridge}}));
}

std::span<const api::RouteRow<BridgeManager>> Routes() {
  static constexpr api::RouteRow<BridgeManager> kRoutes[] = {
      {"GET /api/bridge/summary", handleBridgeSummary},
      {"GET /api/bridge/bridges", handleListBridges},
      {"POST /api/bridge/bridges", handleSaveBridge},
      {"DELETE /api/bridge/bridges/{id}", handleDeleteBridge},
      {"POST /api/bridge/bridges/{id}/state", handleSetBridgeState},
      {"POST /api/bridge/bridges/{id}/ip", handleAddBridgeIP},
      {"DELETE /api/bridge/bridges/{id}/ip", handleDeleteBridgeIP},
      {"GET /api/bridge/ports", handleListBridgePorts},
      {"POST /api/bridge/ports", handleSaveBridgePort},
      {"DELETE /api/bridge/ports/{id}", handleDeleteBridgePort},
      {"POST /api/bridge/ports/{id}/state", handleSetBridgePortState},
      {"GET /api/bridge/vlans", handleListBridgeVLANs},
      {"POST /api/bridge/vlans", handleSaveBridgeVLAN},
      {"DELETE /api/bridge/vlans/{id}", handleDeleteBridgeVLAN},
      {"POST /api/bridge/vlans/{id}/state", handleSetBridgeVLANState},
      {"GET /api/bridge/hosts", handleListBridgeHosts},
      {"POST /api/bridge/hosts/flush", handleFlushBridgeHosts},
  };
  return kRoutes;
}

}  // namespace quenzo::bridge
