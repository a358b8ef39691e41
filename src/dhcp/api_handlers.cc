// The DHCP client and DHCP server endpoints. Each handler reads its path
// value, decodes its body, makes one call of its manager and writes one
// answer; the managers check every value (forms, ids, existence) and make
// every other decision, and a value they refuse leaves nothing stored.

#include "dhcp/api_handlers.h"

#include <string>
#include <string_view>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/record_routes.h"
#include "core/json.h"
#include "dhcp/client_manager.h"
#include "dhcp/lease_listing.h"
#include "dhcp/server_manager.h"

namespace quenzo::dhcp {

using api::Request;
using api::Response;
using api::WriteJSON;

// --- DHCP clients: {"error": text}, {"status": word} ------------------------------

namespace {

void ClientError(Response& w, std::string_view message) { api::WriteTextError(w, 400, message); }

// The {id} of the route; answers 400 when it is empty.
bool ClientID(const Request& r, Response& w, std::string& id) {
  id = std::string(r.PathValue("id"));
  if (id.empty()) {
    ClientError(w, "Client ID is required");
    return false;
  }
  return true;
}

// Runs one operation of a client by its id and answers {"status": word}.
template <class Op>
void ClientStatus(Request& r, Response& w, std::string_view word, Op op) {
  std::string id;
  if (!ClientID(r, w, id)) {
    return;
  }
  if (auto done = op(id); !done) {
    ClientError(w, done.error().Message());
    return;
  }
  WriteJSON(w, 200, api::StatusBody(word));
}

}  // namespace

void HandleListDHCPClients(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListClients()); }

void HandleGetDHCPSummary(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetSummary()); }

void HandleCreateDHCPClient(Manager& m, Request& r, Response& w) {
  CreateDHCPClientRequest body;
  if (!api::ReadBodyInto(r, w, body, api::kInvalidJSON)) {
    return;
  }
  auto client = m.AddClient(body);
  if (!client) {
    ClientError(w, client.error().Message());
    return;
  }
  WriteJSON(w, 201, *client);
}

void HandleUpdateDHCPClient(Manager& m, Request& r, Response& w) {
  std::string id;
  UpdateDHCPClientRequest body;
  if (!ClientID(r, w, id) || !api::ReadBodyInto(r, w, body, api::kInvalidJSON)) {
    return;
  }
  auto client = m.UpdateClient(id, body);
  if (!client) {
    ClientError(w, client.error().Message());
    return;
  }
  WriteJSON(w, 200, *client);
}

// Every refusal is 400; {"status":"deleted"} or {"status":"updated"}.
constexpr api::RecordAnswers kClients{
    .shape = api::ErrorShape::kText,
    .missing = "Client ID is required",
    .status = [](const core::Error&) { return 400; },
    .success = [](const api::RecordDone& done) { return api::StatusBody(done.flag.empty() ? "deleted" : "updated"); }};

void HandleDeleteDHCPClient(Manager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, kClients, [&m](std::string_view id) { return m.DeleteClient(id); });
}

void HandleToggleDHCPClientState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, kClients, api::StateKey::kEnabled,
                      [&m](std::string_view id, bool enabled) { return m.ToggleState(id, enabled); });
}

void HandleRenewDHCPClient(Manager& m, Request& r, Response& w) {
  ClientStatus(r, w, "renewed", [&m](std::string_view id) { return m.RenewLease(id); });
}

void HandleReleaseDHCPClient(Manager& m, Request& r, Response& w) {
  ClientStatus(r, w, "released", [&m](std::string_view id) { return m.ReleaseLease(id); });
}

std::span<const api::RouteRow<Manager>> ClientRoutes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/dhcp/clients", HandleListDHCPClients},
      {"GET /api/dhcp/clients/summary", HandleGetDHCPSummary},
      {"POST /api/dhcp/clients", HandleCreateDHCPClient},
      {"PUT /api/dhcp/clients/{id}", HandleUpdateDHCPClient},
      {"DELETE /api/dhcp/clients/{id}", HandleDeleteDHCPClient},
      {"POST /api/dhcp/clients/{id}/state", HandleToggleDHCPClientState},
      {"POST /api/dhcp/clients/{id}/renew", HandleRenewDHCPClient},
      {"POST /api/dhcp/clients/{id}/release", HandleReleaseDHCPClient},
  };
  return kRoutes;
}

// --- DHCP servers: plain-text errors, JSON successes ------------------------------

namespace {

struct MakeStaticBody {
  std::string mac_address;
  std::string address;
  std::string hostname;
  std::string comment;
};
QUENZO_JSON_FIELDS(MakeStaticBody, F("mac_address", &MakeStaticBody::mac_address),
                   F("address", &MakeStaticBody::address), F("hostname", &MakeStaticBody::hostname),
                   F("comment", &MakeStaticBody::comment));

// A refused value is 400, an id that names nothing 404, any other manager
// error 500.
void ServerError(Response& w, const core::Error& e) { api::PlainTextError(w, api::ErrorStatus(e), e.Message()); }

// How the server routes refuse a body.
constexpr api::BodyAnswer kServerBody{.shape = api::ErrorShape::kPlain};

// A save route: the body is the whole record, the answer the record as the
// manager stored it (with its new id and defaults).
template <class Record, class SaveFn>
void SaveServerRecord(Request& r, Response& w, SaveFn save) {
  Record record{};
  if (!api::ReadBodyInto(r, w, record, kServerBody)) {
    return;
  }
  auto stored = save(std::move(record));
  if (!stored) {
    ServerError(w, stored.error());
    return;
  }
  WriteJSON(w, 200, *stored);
}

// The delete and state routes' answers: plain-text errors, {"success":
// true} alone. missing: the 400 text of an empty id.
constexpr api::RecordAnswers ServerRecords(std::string_view missing) {
  return {.shape = api::ErrorShape::kPlain, .missing = missing, .success = &api::BareSuccess};
}

}  // namespace

void HandleGetDHCPServerSummary(ServerManager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetSummary()); }

void HandleListDHCPServers(ServerManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListServers()); }

void HandleSaveDHCPServer(ServerManager& m, Request& r, Response& w) {
  SaveServerRecord<DHCPServerInstance>(r, w, [&m](DHCPServerInstance s) { return m.SaveServer(std::move(s)); });
}

void HandleDeleteDHCPServer(ServerManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, ServerRecords("missing server ID"), [&m](std::string_view id) { return m.DeleteServer(id); });
}

void HandleSetDHCPServerState(ServerManager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, ServerRecords("missing server ID"), api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.ToggleServerState(id, disabled); });
}

void HandleListDHCPNetworks(ServerManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListNetworks()); }

void HandleSaveDHCPNetwork(ServerManager& m, Request& r, Response& w) {
  SaveServerRecord<DHCPNetwork>(r, w, [&m](DHCPNetwork n) { return m.SaveNetwork(std::move(n)); });
}

void HandleDeleteDHCPNetwork(ServerManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, ServerRecords("missing network ID"),
                    [&m](std::string_view id) { return m.DeleteNetwork(id); });
}

void HandleListDHCPLeases(ServerManager& m, Request&, Response& w) {
  // Encoded once per change of the lease file or the tables and shared by
  // every answer; each answer writes only the times left of its moment.
  auto listing = m.EncodedLeaseListing();
  if (!listing) {
    api::WriteJSONList(w, 200, m.ListLeases());
    return;
  }
  const core::Time now = core::Time::Now();
  if (listing->size >= host::kMemoryFileMinBytes) {
    // Written once per second into a memory file and sent from it.
    if (auto file = m.LeaseAnswerFile(listing, now)) {
      const std::string_view body = file->bytes();
      const int fd = file->fd();
      api::WriteSharedJSON(w, 200, body, std::move(file), fd);
      return;
    }
  }
  if (listing->leases <= api::kStreamedListItems) {
    std::string body;
    WriteLeaseListing(*listing, now, [&body](std::string_view piece) {
      body.append(piece);
      return true;
    });
    api::WriteJSONText(w, 200, std::move(body));
    return;
  }
  // Tens of thousands of leases go out piece by piece: an answer holds a
  // piece of its own, never the whole text.
  w.headers.Remove("Content-Length");
  api::SetHeader(w, "Content-Type", "application/json");
  w.status = 200;
  w.body.clear();
  w.producer = [listing, now](api::BodySink& sink) {
    return WriteLeaseListing(*listing, now, [&sink](std::string_view piece) { return sink.Write(piece); });
  };
}

void HandleSaveDHCPStaticLease(ServerManager& m, Request& r, Response& w) {
  SaveServerRecord<DHCPLease>(r, w, [&m](DHCPLease l) { return m.SaveStaticLease(std::move(l)); });
}

void HandleDeleteDHCPStaticLease(ServerManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, ServerRecords("missing lease ID"),
                    [&m](std::string_view id) { return m.DeleteStaticLease(id); });
}

void HandleMakeDHCPStaticLease(ServerManager& m, Request& r, Response& w) {
  MakeStaticBody body{};
  if (!api::ReadBodyInto(r, w, body, {.shape = api::ErrorShape::kPlain, .lead = "invalid JSON"})) {
    return;
  }
  auto lease = m.MakeStaticLease(body.mac_address, body.address, body.hostname, body.comment);
  if (!lease) {
    ServerError(w, lease.error());
    return;
  }
  WriteJSON(w, 200, *lease);
}

void HandleListDHCPOptions(ServerManager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListOptions()); }

void HandleSaveDHCPOption(ServerManager& m, Request& r, Response& w) {
  SaveServerRecord<DHCPOption>(r, w, [&m](DHCPOption o) { return m.SaveOption(std::move(o)); });
}

void HandleDeleteDHCPOption(ServerManager& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, ServerRecords("missing option ID"), [&m](std::string_view id) { return m.DeleteOption(id); });
}

void HandleRunDHCPSetup(ServerManager& m, Request& r, Response& w) {
  DHCPServerSetupRequest body{};
  if (!api::ReadBodyInto(r, w, body, kServerBody)) {
    return;
  }
  if (auto done = m.RunSetupWizard(std::move(body)); !done) {
    ServerError(w, done.error());
    return;
  }
  WriteJSON(w, 200, api::SuccessBody());
}

std::span<const api::RouteRow<ServerManager>> ServerRoutes() {
  static constexpr api::RouteRow<ServerManager> kRoutes[] = {
      {"GET /api/dhcp-server/summary", HandleGetDHCPServerSummary},
      {"GET /api/dhcp-server/servers", HandleListDHCPServers},
      {"POST /api/dhcp-server/servers", HandleSaveDHCPServer},
      {"DELETE /api/dhcp-server/servers/{id}", HandleDeleteDHCPServer},
      {"POST /api/dhcp-server/servers/{id}/state", HandleSetDHCPServerState},
      {"GET /api/dhcp-server/networks", HandleListDHCPNetworks},
      {"POST /api/dhcp-server/networks", HandleSaveDHCPNetwork},
      {"DELETE /api/dhcp-server/networks/{id}", HandleDeleteDHCPNetwork},
      {"GET /api/dhcp-server/leases", HandleListDHCPLeases},
      {"POST /api/dhcp-server/leases/static", HandleSaveDHCPStaticLease},
      {"DELETE /api/dhcp-server/leases/{id}", HandleDeleteDHCPStaticLease},
      {"POST /api/dhcp-server/leases/make-static", HandleMakeDHCPStaticLease},
      {"GET /api/dhcp-server/options", HandleListDHCPOptions},
      {"POST /api/dhcp-server/options", HandleSaveDHCPOption},
      {"DELETE /api/dhcp-server/options/{id}", HandleDeleteDHCPOption},
      {"POST /api/dhcp-server/setup", HandleRunDHCPSetup},
  };
  return kRoutes;
}

}  // namespace quenzo::dhcp
