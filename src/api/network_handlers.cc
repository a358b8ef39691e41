// The endpoints of the controller core: system status, interfaces, live
// traffic, role tags, VLANs and the Debian interfaces files.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>

#include "api/event_stream.h"
#include "api/server.h"
#include "core/strings.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "network/traffic.h"
#include "system/status.h"

namespace quenzo::api {

namespace {

struct InterfaceStateBody {
  std::string state;
};
QUENZO_JSON_FIELDS(InterfaceStateBody, F("state", &InterfaceStateBody::state));

struct MTUBody {
  int mtu = 0;
};
QUENZO_JSON_FIELDS(MTUBody, F("mtu", &MTUBody::mtu));

struct MetadataBody {
  std::string role;
  std::string description;
};
QUENZO_JSON_FIELDS(MetadataBody, F("role", &MetadataBody::role), F("description", &MetadataBody::description));

}  // namespace

void Server::handleSystemStatus(Request&, httplib::Response& w) {
  system::SystemStatus status = options_.managers.statusReader->GetStatus();
  // The counts come from the interface listing; a failing listing leaves them 0.
  if (auto list = options_.managers.netMgr->ListInterfaces(); list) {
    status.total_ifaces = static_cast<int>(list->size());
    for (const auto& i : *list) {
      if (i.state == "UP") {
        status.up_ifaces++;
      } else {
        status.down_ifaces++;
      }
      if (i.is_vlan) {
        status.vlan_ifaces++;
      }
    }
  }
  writeJSON(w, 200, status);
}

void Server::handleListInterfaces(Request&, httplib::Response& w) {
  auto list = options_.managers.netMgr->ListInterfaces();
  if (!list) {
    writeError(w, 500, list.error().Message());
    return;
  }
  writeJSON(w, 200, *list);
}

void Server::handleGetInterface(Request& r, httplib::Response& w) {
  auto info = options_.managers.netMgr->GetInterface(r.PathValue("name"));
  if (!info) {
    writeError(w, 404, info.error().Message());
    return;
  }
  writeJSON(w, 200, *info);
}

void Server::handleSetInterfaceState(Request& r, httplib::Response& w) {
  auto body = core::json::Decode<InterfaceStateBody>(r.Body());
  if (!body) {
    writeError(w, 400, "invalid request body");
    return;
  }
  std::string name(r.PathValue("name"));
  if (auto done = options_.managers.netMgr->SetInterfaceState(name, core::ToLowerASCII(body->state) == "up"); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"name", name}, {"state", body->state}}));
}

void Server::handleSetInterfaceMTU(Request& r, httplib::Response& w) {
  auto body = core::json::Decode<MTUBody>(r.Body());
  if (!body) {
    writeError(w, 400, "invalid request body");
    return;
  }
  std::string name(r.PathValue("name"));
  if (auto done = options_.managers.netMgr->SetInterfaceMTU(name, body->mtu); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"mtu", body->mtu}, {"name", name}}));
}

void Server::ChangeInterfaceIP(Request& r, httplib::Response& w, bool add) {
  auto body = core::json::Decode<network::AddIPRequest>(r.Body());
  if (!body || body->ip.empty()) {
    writeError(w, 400, "missing or invalid 'ip' parameter");
    return;
  }
  const Managers& m = options_.managers;
  std::string name(r.PathValue("name"));
  auto done = add ? m.netMgr->AddInterfaceIP(name, body->ip) : m.netMgr->DeleteInterfaceIP(name, body->ip);
  if (!done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  // A bridge of that name keeps the address in its settings too; an
  // interface that is no bridge makes this step fail, which is fine.
  const auto& bridge_step = add ? m.addBridgeIP : m.deleteBridgeIP;
  if (bridge_step) {
    (void)bridge_step(name, body->ip);
  }
  if (m.persistMgr != nullptr) {
    (void)m.persistMgr->SaveDebianConfig();
  }
  writeJSON(w, 200, SuccessBody({{"ip", body->ip}, {"name", name}}));
}

void Server::handleAddInterfaceIP(Request& r, httplib::Response& w) { ChangeInterfaceIP(r, w, true); }

void Server::handleDeleteInterfaceIP(Request& r, httplib::Response& w) { ChangeInterfaceIP(r, w, false); }

void Server::handleSetInterfaceMetadata(Request& r, httplib::Response& w) {
  auto body = core::json::Decode<MetadataBody>(r.Body());
  if (!body) {
    writeError(w, 400, "invalid request body");
    return;
  }
  std::string name(r.PathValue("name"));
  if (auto done = options_.managers.metaMgr->Set(name, body->role, body->description); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200,
            SuccessBody({{"description", body->description}, {"name", name}, {"role", body->role}}));
}

namespace {

// Every open traffic stream sends the same snapshot each second: it is
// encoded once and the text shared.
std::string EncodedSnapshot(const network::SnapshotPtr& snapshot) {
  static std::mutex mu;
  static network::SnapshotPtr last;
  static std::string text;
  std::lock_guard lock(mu);
  if (snapshot != last) {
    text = EncodeJSON(core::json::ToValue(*snapshot));
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    last = snapshot;
  }
  return text;
}

}  // namespace

void Server::handleInterfacesTrafficStream(Request& r, httplib::Response& w) {
  network::Manager* net = options_.managers.netMgr;
  StartEventStream(r, w, [net](EventSink& events) {
    network::TrafficSubscription queue = net->SubscribeTraffic();
    struct Unsubscribe {
      network::Manager* net;
      const network::TrafficSubscription& queue;
      ~Unsubscribe() { net->UnsubscribeTraffic(queue); }
    } unsubscribe{net, queue};
    if (network::SnapshotPtr latest = net->GetLatestTrafficSnapshot()) {
      events.SendEncoded(EncodedSnapshot(latest));
    }
    std::stop_token stop = events.StopToken();
    while (!stop.stop_requested()) {
      std::optional<network::SnapshotPtr> next = queue->Pop(stop);
      if (!next || !*next) {
        return;  // the client left, the time ran out, or the queue was closed
      }
      // A failed write ends the request's context, and with it this loop.
      events.SendEncoded(EncodedSnapshot(*next));
    }
  });
}

void Server::handleInterfacesTrafficRates(Request&, httplib::Response& w) {
  if (network::SnapshotPtr latest = options_.managers.netMgr->GetLatestTrafficSnapshot()) {
    writeJSON(w, 200, *latest);
    return;
  }
  network::TrafficSnapshot empty;
  empty.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  writeJSON(w, 200, empty);
}

void Server::handleListRoleTags(Request&, httplib::Response& w) {
  writeJSON(w, 200, options_.managers.metaMgr->GetRolesWithUsage());
}

void Server::handleSaveRoleTag(Request& r, httplib::Response& w) {
  auto tag = core::json::Decode<network::RoleTag>(r.Body());
  if (!tag) {
    writeError(w, 400, "invalid request body");
    return;
  }
  if (std::string_view id = r.PathValue("id"); !id.empty()) {
    tag->id = std::string(id);
  }
  auto saved = options_.managers.metaMgr->SaveRole(*tag);
  if (!saved) {
    writeError(w, 400, saved.error().Message());
    return;
  }
  writeJSON(w, 200, *saved);
}

void Server::handleDeleteRoleTag(Request& r, httplib::Response& w) {
  std::string id(r.PathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "missing role ID");
    return;
  }
  if (auto done = options_.managers.metaMgr->DeleteRole(id); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SortedObject({{"id", id}, {"status", "deleted"}}));
}

void Server::handleListVLANs(Request&, httplib::Response& w) {
  auto list = options_.managers.netMgr->ListVLANs();
  if (!list) {
    writeError(w, 500, list.error().Message());
    return;
  }
  writeJSON(w, 200, *list);
}

void Server::handleCreateVLAN(Request& r, httplib::Response& w) {
  auto req = core::json::Decode<network::CreateVLANRequest>(r.Body());
  if (!req) {
    writeError(w, 400, "invalid request body");
    return;
  }
  if (req->parent_name.empty() || req->vlan_id <= 0) {
    writeError(w, 400, "parent_name and valid vlan_id (1-4094) are required");
    return;
  }
  auto created = options_.managers.netMgr->CreateVLAN(*req);
  if (!created) {
    writeError(w, 500, created.error().Message());
    return;
  }
  writeJSON(w, 201, *created);
}

void Server::handleDeleteVLAN(Request& r, httplib::Response& w) {
  std::string name(r.PathValue("name"));
  if (auto done = options_.managers.netMgr->DeleteVLAN(name); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"name", name}}));
}

void Server::handleGetDebianConfig(Request&, httplib::Response& w) {
  network::PersistenceManager* persist = options_.managers.persistMgr;
  auto content = persist->GenerateDebianConfig();
  if (!content) {
    writeError(w, 500, content.error().Message());
    return;
  }
  writeJSON(w, 200, SortedObject({{"content", *content}, {"path", persist->VLANFilePath()}}));
}

void Server::handleSaveDebianConfig(Request&, httplib::Response& w) {
  network::PersistenceManager* persist = options_.managers.persistMgr;
  auto content = persist->SaveDebianConfig();
  if (!content) {
    writeError(w, 500, content.error().Message());
    return;
  }
  const std::string path = persist->VLANFilePath();
  writeJSON(w, 200,
            SuccessBody({{"content", *content}, {"message", "Configuration saved to " + path}, {"path", path}}));
}

}  // namespace quenzo::api
