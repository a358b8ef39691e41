// The bridge endpoints: bridges with their addresses, bridge ports, bridge
// VLAN entries, the forwarding table and the summary. Each handler decodes
// its input, makes one call of the bridge manager and writes one answer; the
// manager checks names and addresses and makes every other decision. Input
// the handler itself rejects answers 400, every manager error 500.

#include "api/server.h"
#include "bridge/bridge_manager.h"

namespace quenzo::api {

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

// The state routes read the flag leniently: a body that is empty, not JSON or
// of the wrong shape counts as "disabled": false, that is, it enables.
bool DisabledFlag(const Request& r) {
  DisabledStateBody body;
  (void)core::json::DecodeInto(r.body, body);
  return body.disabled;
}

template <class Record, class SaveFn>
void SaveRecord(Request& r, Response& w, SaveFn save) {
  auto record = core::json::Decode<Record>(r.body);
  if (!record) {
    writeError(w, 400, "invalid request body: " + record.error().Message());
    return;
  }
  // The manager fills in defaults and a new id on its own copy; the answer
  // carries the id the body had (empty for a created record).
  std::string id = record->id;
  if (auto done = save(std::move(*record)); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

template <class DeleteFn>
void DeleteRecord(Request& r, Response& w, DeleteFn remove) {
  std::string id(r.PathValue("id"));
  if (auto done = remove(id); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

template <class StateFn>
void SetRecordState(Request& r, Response& w, StateFn set) {
  std::string id(r.PathValue("id"));
  const bool disabled = DisabledFlag(r);
  if (auto done = set(id, disabled); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"disabled", disabled}, {"id", id}}));
}

}  // namespace

void Server::handleBridgeSummary(Request&, Response& w) {
  writeJSON(w, 200, options_.managers.bridgeMgr->GetSummary());
}

void Server::handleListBridges(Request&, Response& w) {
  writeJSON(w, 200, options_.managers.bridgeMgr->ListBridges());
}

void Server::handleSaveBridge(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  SaveRecord<bridge::BridgeInstance>(r, w, [m](bridge::BridgeInstance b) { return m->SaveBridge(std::move(b)); });
}

void Server::handleDeleteBridge(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  DeleteRecord(r, w, [m](std::string_view id) { return m->DeleteBridge(id); });
}

void Server::handleSetBridgeState(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  SetRecordState(r, w, [m](std::string_view id, bool disabled) { return m->SetBridgeState(id, disabled); });
}

void Server::ChangeBridgeIP(Request& r, Response& w, bool add) {
  auto body = core::json::Decode<IPBody>(r.body);
  if (!body || body->ip.empty()) {
    writeError(w, 400, "ip address is required");
    return;
  }
  // The path value may name the bridge by id or by name.
  std::string id(r.PathValue("id"));
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  auto done = add ? m->AddBridgeIP(id, body->ip) : m->DeleteBridgeIP(id, body->ip);
  if (!done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}, {"ip", body->ip}}));
}

void Server::handleAddBridgeIP(Request& r, Response& w) { ChangeBridgeIP(r, w, true); }

void Server::handleDeleteBridgeIP(Request& r, Response& w) { ChangeBridgeIP(r, w, false); }

void Server::handleListBridgePorts(Request&, Response& w) {
  writeJSON(w, 200, options_.managers.bridgeMgr->ListPorts());
}

void Server::handleSaveBridgePort(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  SaveRecord<bridge::BridgePort>(r, w, [m](bridge::BridgePort p) { return m->SavePort(std::move(p)); });
}

void Server::handleDeleteBridgePort(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  DeleteRecord(r, w, [m](std::string_view id) { return m->DeletePort(id); });
}

void Server::handleSetBridgePortState(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  SetRecordState(r, w, [m](std::string_view id, bool disabled) { return m->SetPortState(id, disabled); });
}

void Server::handleListBridgeVLANs(Request&, Response& w) {
  writeJSON(w, 200, options_.managers.bridgeMgr->ListVLANs());
}

void Server::handleSaveBridgeVLAN(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  SaveRecord<bridge::BridgeVLAN>(r, w, [m](bridge::BridgeVLAN v) { return m->SaveVLAN(std::move(v)); });
}

void Server::handleDeleteBridgeVLAN(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  DeleteRecord(r, w, [m](std::string_view id) { return m->DeleteVLAN(id); });
}

void Server::handleSetBridgeVLANState(Request& r, Response& w) {
  bridge::BridgeManager* m = options_.managers.bridgeMgr;
  SetRecordState(r, w, [m](std::string_view id, bool disabled) { return m->SetVLANState(id, disabled); });
}

void Server::handleListBridgeHosts(Request& r, Response& w) {
  // Absent and empty both list every bridge's entries.
  auto hosts = options_.managers.bridgeMgr->ListHosts(r.Query("bridge"));
  if (!hosts) {
    writeError(w, 500, hosts.error().Message());
    return;
  }
  if (hosts->empty()) {
    writeJSON(w, 200, Value());  // null
    return;
  }
  writeJSON(w, 200, *hosts);
}

void Server::handleFlushBridgeHosts(Request& r, Response& w) {
  FlushBody body;
  (void)core::json::DecodeInto(r.body, body);
  if (body.bridge.empty()) {
    writeError(w, 400, "bridge is required");
    return;
  }
  if (auto done = options_.managers.bridgeMgr->FlushHosts(body.bridge); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"bridge", body.bridge}}));
}

}  // namespace quenzo::api
