// The endpoints of the controller core: system status, interfaces, live
// traffic, role tags, VLANs and the Debian interfaces files.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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

void Server::handleSystemStatus(Request&, Response& w) {
  // The status reader fills in the system's own figures, and the interface counts are then laid
  // over them. total_ifaces is assigned, but the up, down and VLAN counts are only incremented, so
  // they have to arrive here as 0.
  system::SystemStatus status = options_.managers.statusReader->GetStatus();
  // The counts come from the interface listing; a failing listing leaves them 0.
  if (auto list = options_.managers.netMgr->ListInterfaces(); list) {
    status.total_ifaces = static_cast<int>(list->size());
    for (const auto& i : *list) {
      // Only the exact text "UP" counts as up, and every other state counts as down, so up and
      // down add up to the total. Three interfaces in the states UP, DOWN and UNKNOWN give 1 up
      // and 2 down.
      if (i.state == "UP") {
        status.up_ifaces++;
      } else {
        status.down_ifaces++;
      }
      // A VLAN is counted here on top of its up or down count, so this number is a subset of the
      // total and not a third group beside the other two.
      if (i.is_vlan) {
        status.vlan_ifaces++;
      }
    }
  }
  writeJSON(w, 200, status);
}

void Server::handleListInterfaces(Request&, Response& w) {
  auto list = options_.managers.netMgr->ListInterfaces();
  if (!list) {
    writeError(w, 500, list.error().Message());
    return;
  }
  writeJSON(w, 200, *list);
}

void Server::handleGetInterface(Request& r, Response& w) {
  auto info = options_.managers.netMgr->GetInterface(r.PathValue("name"));
  if (!info) {
    writeError(w, 404, info.error().Message());
    return;
  }
  writeJSON(w, 200, *info);
}

void Server::handleSetInterfaceState(Request& r, Response& w) {
  auto body = core::json::Decode<InterfaceStateBody>(r.body);
  if (!body) {
    writeError(w, 400, "invalid request body");
    return;
  }
  std::string name(r.PathValue("name"));
  // The manager takes a flag, not a text: "up" in any letter case gives true, any other text
  // false. The answer below repeats the state as the client spelled it, not the lowered form.
  if (auto done = options_.managers.netMgr->SetInterfaceState(name, core::ToLowerASCII(body->state) == "up"); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"name", name}, {"state", body->state}}));
}

void Server::handleSetInterfaceMTU(Request& r, Response& w) {
  auto body = core::json::Decode<MTUBody>(r.body);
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

// The common body of adding and deleting an address. The interface itself is changed first, and
// only that step decides between an error and success; the bridge settings and the saved files
// follow once it has worked.
void Server::ChangeInterfaceIP(Request& r, Response& w, bool add) {
  auto body = core::json::Decode<network::AddIPRequest>(r.body);
  // The order of the two tests matters: body->ip may only be read once the decoding is known to
  // have succeeded.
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
  // The hook for bridges is optional, so it is tested before the call. Its result is dropped on
  // purpose, for the reason given above.
  if (bridge_step) {
    (void)bridge_step(name, body->ip);
  }
  // Saving comes last so that it runs after both changes. The manager may be absent, and a failed
  // save does not alter the answer, since the interface has already been changed by then.
  if (m.persistMgr != nullptr) {
    (void)m.persistMgr->SaveDebianConfig();
  }
  writeJSON(w, 200, SuccessBody({{"ip", body->ip}, {"name", name}}));
}

void Server::handleAddInterfaceIP(Request& r, Response& w) { ChangeInterfaceIP(r, w, true); }

void Server::handleDeleteInterfaceIP(Request& r, Response& w) { ChangeInterfaceIP(r, w, false); }

void Server::handleSetInterfaceMetadata(Request& r, Response& w) {
  auto body = core::json::Decode<MetadataBody>(r.body);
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
  // These three belong together: the mutex guards both the last snapshot and its text, and all
  // streams share them. The text is returned as a copy made while the lock is still held, so
  // another stream's newer snapshot cannot change it underway.
  static std::mutex mu;
  static network::SnapshotPtr last;
  static std::string text;
  std::lock_guard lock(mu);
  // The handles are compared, not the contents. With three open streams, the first to ask for a
  // new snapshot pays for the encoding and the other two get a copy of the stored text.
  if (snapshot != last) {
    text = EncodeJSON(core::json::ToValue(*snapshot));
    // The stored text is the bare JSON value, without a line break after it.
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    last = snapshot;
  }
  return text;
}

}  // namespace

namespace {

// Carries the sampler's snapshots to one open stream. The queue's listener
// drains it on the sampler's thread; draining is serialised so that the
// events keep the order of the snapshots.
struct TrafficFeed {
  std::mutex mu;
  // Both references are weak to avoid a cycle: the stream's end callback holds the queue, the
  // queue's listener holds this feed, and a strong pointer back to either would keep all of them
  // alive for good.
  std::weak_ptr<EventStream> stream;
  std::weak_ptr<network::TrafficQueue> queue;

  void Drain() {
    std::lock_guard lock(mu);
    // The strong references taken here keep the stream and the queue alive for the whole drain. If
    // either is already gone, there is nobody left to serve.
    auto s = stream.lock();
    auto q = queue.lock();
    if (!s || !q) {
      return;
    }
    // A timeout of 0 takes only what is already queued, so the sampler's thread is not held up
    // waiting for more.
    while (std::optional<network::SnapshotPtr> next = q->Pop({}, std::chrono::milliseconds(0))) {
      // A queued entry can itself be null and is skipped, because EncodedSnapshot dereferences
      // what it is given.
      if (*next) {
        s->SendEncoded(EncodedSnapshot(*next));
      }
    }
    // Checked only after the loop, so that snapshots queued before the sampler stopped are still
    // sent ahead of the close.
    if (q->Closed()) {
      s->Close();  // the sampler stopped
    }
  }
};

}  // namespace

void Server::handleInterfacesTrafficStream(Request& r, Response& w) {
  network::Manager* net = options_.managers.netMgr;
  std::shared_ptr<EventStream> stream = StartEventStream(r, w);
  if (stream->Done()) {
    return;  // HEAD: the headers only
  }
  // Subscribed before the latest snapshot is sent, so that none is missed;
  // what arrives meanwhile waits in the queue and follows it.
  network::TrafficSubscription queue = net->SubscribeTraffic();
  // The callback holds its own copy of the subscription, which keeps the queue alive while the
  // feed refers to it only weakly. The manager is held as a plain pointer and has to outlive the
  // stream.
  stream->OnEnd([net, queue] { net->UnsubscribeTraffic(queue); });
  auto feed = std::make_shared<TrafficFeed>();
  feed->stream = stream;
  feed->queue = queue;
  {
    // The inner block releases the mutex before Drain below locks it again; std::mutex must not be
    // locked twice by one thread.
    std::lock_guard lock(feed->mu);
    if (network::SnapshotPtr latest = net->GetLatestTrafficSnapshot()) {
      stream->SendEncoded(EncodedSnapshot(latest));
    }
  }
  // Snapshots that arrived between subscribing and this line found no listener to wake, so Drain
  // is called once by hand right after. The listener must be in place first, or a snapshot
  // arriving between the two steps would lie in the queue until the next one.
  queue->SetListener([feed] { feed->Drain(); });
  feed->Drain();
}

void Server::handleInterfacesTrafficRates(Request&, Response& w) {
  if (network::SnapshotPtr latest = options_.managers.netMgr->GetLatestTrafficSnapshot()) {
    writeJSON(w, 200, *latest);
    return;
  }
  // Before the first sample there is no snapshot to send. The client then gets an empty one
  // stamped with the current time in whole seconds since the epoch, so the answer keeps its usual
  // shape.
  network::TrafficSnapshot empty;
  empty.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  writeJSON(w, 200, empty);
}

void Server::handleListRoleTags(Request&, Response& w) {
  writeJSON(w, 200, options_.managers.metaMgr->GetRolesWithUsage());
}

void Server::handleSaveRoleTag(Request& r, Response& w) {
  auto tag = core::json::Decode<network::RoleTag>(r.body);
  if (!tag) {
    writeError(w, 400, "invalid request body");
    return;
  }
  // The id in the path wins over the one in the body: a path id "wan" with a body id "lan" saves
  // "wan". Without a path id, the body's own stays.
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

void Server::handleDeleteRoleTag(Request& r, Response& w) {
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

void Server::handleListVLANs(Request&, Response& w) {
  auto list = options_.managers.netMgr->ListVLANs();
  if (!list) {
    writeError(w, 500, list.error().Message());
    return;
  }
  writeJSON(w, 200, *list);
}

void Server::handleCreateVLAN(Request& r, Response& w) {
  auto req = core::json::Decode<network::CreateVLANRequest>(r.body);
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
  // The answer carries what the manager returned for the new VLAN, not the request's values.
  writeJSON(w, 201, *created);
}

void Server::handleDeleteVLAN(Request& r, Response& w) {
  std::string name(r.PathValue("name"));
  if (auto done = options_.managers.netMgr->DeleteVLAN(name); !done) {
    writeError(w, 500, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"name", name}}));
}

void Server::handleGetDebianConfig(Request&, Response& w) {
  network::PersistenceManager* persist = options_.managers.persistMgr;
  auto content = persist->GenerateDebianConfig();
  if (!content) {
    writeError(w, 500, content.error().Message());
    return;
  }
  writeJSON(w, 200, SortedObject({{"content", *content}, {"path", persist->VLANFilePath()}}));
}

void Server::handleSaveDebianConfig(Request&, Response& w) {
  network::PersistenceManager* persist = options_.managers.persistMgr;
  auto content = persist->SaveDebianConfig();
  if (!content) {
    writeError(w, 500, content.error().Message());
    return;
  }
  // Read once and used twice, so that the message and the path member name the same file.
  const std::string path = persist->VLANFilePath();
  writeJSON(w, 200,
            SuccessBody({{"content", *content}, {"message", "Configuration saved to " + path}, {"path", path}}));
}

}  // namespace quenzo::api
