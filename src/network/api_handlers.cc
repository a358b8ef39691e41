// The interface endpoints: interfaces and their addresses, live traffic, role
// tags, VLANs, the Debian interfaces files and the rename. Work that spans
// managers (addresses, renames) goes through the operations layer.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/api_handlers.h"

#include "api/answer.h"
#include "api/bodies.h"
#include "api/event_stream.h"
#include "api/record_routes.h"
#include "core/strings.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "network/traffic.h"
#include "ops/interfaces.h"

namespace quenzo::network {

using api::Request;
using api::Response;
using api::SortedObject;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

namespace {

struct InterfaceStateBody {
  std::string state;
};
QUENZO_JSON_FIELDS(InterfaceStateBody, F("state", &InterfaceStateBody::state));

// mtu stays 0 when the body does not set it; the handler passes the number on without a range
// check of its own, so SetInterfaceMTU decides what is acceptable.
struct MTUBody {
  int mtu = 0;
};
QUENZO_JSON_FIELDS(MTUBody, F("mtu", &MTUBody::mtu));

// Both fields go to the metadata store together. A body with only "role" therefore passes an empty
// description along with it, so a client that means to keep the other field has to send it again.
struct MetadataBody {
  std::string role;
  std::string description;
};
QUENZO_JSON_FIELDS(MetadataBody, F("role", &MetadataBody::role), F("description", &MetadataBody::description));

}  // namespace

void HandleListInterfaces(Endpoints& e, Request&, Response& w) {
  auto list = e.interfaces.ListInterfaces();
  if (!list) {
    WriteError(w, api::ErrorStatus(list.error()), list.error().Message());
    return;
  }
  WriteJSON(w, 200, *list);
}

// Each failure of the lookup is answered with 404, whatever kind of error it is, unlike the list
// above, which derives the status from the error.
void HandleGetInterface(Endpoints& e, Request& r, Response& w) {
  auto info = e.interfaces.GetInterface(r.PathValue("name"));
  if (!info) {
    WriteError(w, 404, info.error().Message());
    return;
  }
  WriteJSON(w, 200, *info);
}

void HandleSetInterfaceState(Endpoints& e, Request& r, Response& w) {
  auto body = api::ReadBody<InterfaceStateBody>(r, w);
  if (!body) {
    return;
  }
  // A body that states nothing (one written for another route's key) is
  // refused rather than taken for "down", which would cut the link off.
  if (body->state.empty()) {
    WriteError(w, 400, "\"state\" is required: up or down");
    return;
  }
  std::string name(r.PathValue("name"));
  // The word is lower-cased before the comparison, so "UP" and "Up" also bring the link up.
  if (auto done = e.interfaces.SetInterfaceState(name, core::ToLowerASCII(body->state) == "up"); !done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  // The answer repeats the state as the client spelled it; it is not read back from the interface.
  WriteJSON(w, 200, SuccessBody({{"name", name}, {"state", body->state}}));
}

void HandleSetInterfaceMTU(Endpoints& e, Request& r, Response& w) {
  auto body = api::ReadBody<MTUBody>(r, w);
  if (!body) {
    return;
  }
  std::string name(r.PathValue("name"));
  if (auto done = e.interfaces.SetInterfaceMTU(name, body->mtu); !done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"mtu", body->mtu}, {"name", name}}));
}

namespace {

// Shared by the POST and DELETE routes, which differ only in the flag. An unreadable body and an
// empty "ip" get the same message. The address text is not parsed here; the operations layer
// receives it as sent, and its errors choose the status.
void ChangeInterfaceIP(Endpoints& e, Request& r, Response& w, bool add) {
  auto body = api::ReadBody<AddIPRequest>(r, w, {.unread = "missing or invalid 'ip' parameter"});
  if (!body) {
    return;
  }
  if (body->ip.empty()) {
    WriteError(w, 400, "missing or invalid 'ip' parameter");
    return;
  }
  std::string name(r.PathValue("name"));
  // The kernel and the kept addresses, a bridge of that name, the Debian files.
  auto done = add ? e.ops.AddAddress(name, body->ip) : e.ops.DeleteAddress(name, body->ip);
  if (!done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"ip", body->ip}, {"name", name}}));
}

}  // namespace

void HandleAddInterfaceIP(Endpoints& e, Request& r, Response& w) { ChangeInterfaceIP(e, r, w, true); }

void HandleDeleteInterfaceIP(Endpoints& e, Request& r, Response& w) { ChangeInterfaceIP(e, r, w, false); }

void HandleSetInterfaceMetadata(Endpoints& e, Request& r, Response& w) {
  auto body = api::ReadBody<MetadataBody>(r, w);
  if (!body) {
    return;
  }
  std::string name(r.PathValue("name"));
  // Only a link the host has: a record for a name nothing holds would
  // wait, unseen, for whatever link later takes that name.
  if (auto link = e.interfaces.GetInterface(name); !link) {
    WriteError(w, api::ErrorStatus(link.error()), link.error().Message());
    return;
  }
  if (auto done = e.metadata.Set(name, body->role, body->description); !done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"description", body->description}, {"name", name}, {"role", body->role}}));
}

namespace {

// Every open traffic stream sends the same snapshot each second: it is
// encoded once and the text shared.
std::string EncodedSnapshot(const SnapshotPtr& snapshot) {
  // These statics are shared by all streams, hence the lock. Snapshots are compared by pointer,
  // not by content, and holding the last one keeps its address from being reused by a newer
  // snapshot, which would make old text pass for new. The text is returned as a copy, since
  // another stream may replace it once the lock is released.
  static std::mutex mu;
  static SnapshotPtr last;
  static std::string text;
  std::lock_guard lock(mu);
  if (snapshot != last) {
    text = api::EncodeAnswer(*snapshot);
    // A trailing newline belongs to a plain answer; it is dropped so that the event carries the
    // JSON alone.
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
  // Weak, because the queue's listener holds this feed and the stream's end handler holds the
  // queue. Strong pointers here would close both circles, and neither the stream nor the queue
  // would ever be freed.
  std::weak_ptr<api::EventStream> stream;
  std::weak_ptr<TrafficQueue> queue;

  void Drain() {
    std::lock_guard lock(mu);
    // Both are pinned for the whole drain, so neither can vanish halfway. If either is already
    // gone there is nobody to send to, and the call does nothing.
    auto s = stream.lock();
    auto q = queue.lock();
    if (!s || !q) {
      return;
    }
    // The zero timeout makes Pop return at once when the queue is empty: this runs on the
    // sampler's thread, which must not wait for one stream.
    while (std::optional<SnapshotPtr> next = q->Pop({}, std::chrono::milliseconds(0))) {
      if (*next) {
        s->SendEncoded(EncodedSnapshot(*next));
      }
    }
    // Checked after the loop, so snapshots still queued when the sampler stops are sent before the
    // stream closes.
    if (q->Closed()) {
      s->Close();  // the sampler stopped
    }
  }
};

}  // namespace

void HandleInterfacesTrafficStream(Endpoints& e, Request& r, Response& w) {
  Manager* net = &e.interfaces;
  std::shared_ptr<api::EventStream> stream = api::StartEventStream(r, w);
  if (stream->Done()) {
    return;  // HEAD: the headers only
  }
  // Subscribed before the latest snapshot is sent, so that none is missed;
  // what arrives meanwhile waits in the queue and follows it.
  TrafficSubscription queue = net->SubscribeTraffic();
  // The handler keeps its own reference to the queue, which is what holds it alive after this
  // function returns, as the feed's is weak. The manager is held by plain pointer and must outlive
  // the stream.
  stream->OnEnd([net, queue] { net->UnsubscribeTraffic(queue); });
  auto feed = std::make_shared<TrafficFeed>();
  feed->stream = stream;
  feed->queue = queue;
  {
    std::lock_guard lock(feed->mu);
    if (SnapshotPtr latest = net->GetLatestTrafficSnapshot()) {
      stream->SendEncoded(EncodedSnapshot(latest));
    }
  }
  // The listener goes in before the drain by hand. A snapshot queued earlier is picked up by that
  // drain, and a later one by the listener; in the reverse order, one arriving between the two
  // steps would lie in the queue until the next push.
  queue->SetListener([feed] { feed->Drain(); });
  feed->Drain();
}

// Before the first sample there is no snapshot. The answer is then still 200, with an otherwise
// default snapshot stamped with the current time in whole seconds since the epoch, so a polling
// client needs no special case.
void HandleInterfacesTrafficRates(Endpoints& e, Request&, Response& w) {
  if (SnapshotPtr latest = e.interfaces.GetLatestTrafficSnapshot()) {
    WriteJSON(w, 200, *latest);
    return;
  }
  TrafficSnapshot empty;
  empty.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  WriteJSON(w, 200, empty);
}

void HandleListRoleTags(Endpoints& e, Request&, Response& w) { WriteJSON(w, 200, e.metadata.GetRolesWithUsage()); }

void HandleSaveRoleTag(Endpoints& e, Request& r, Response& w) {
  auto tag = api::ReadBody<RoleTag>(r, w);
  if (!tag) {
    return;
  }
  // Serves both POST, whose route has no id, and PUT. An id in the path overrides the one in the
  // body: PUT /api/roles/wan with "id":"lan" saves "wan". Under POST the body's id stays as it was
  // read.
  if (std::string_view id = r.PathValue("id"); !id.empty()) {
    tag->id = std::string(id);
  }
  auto saved = e.metadata.SaveRole(*tag);
  if (!saved) {
    WriteError(w, 400, saved.error().Message());
    return;
  }
  WriteJSON(w, 200, *saved);
}

void HandleDeleteRoleTag(Endpoints& e, Request& r, Response& w) {
  // Every refusal is 400; the answer is {"id":...,"status":"deleted"}.
  static constexpr api::RecordAnswers kRoles{
      .missing = "missing role ID",
      .status = [](const core::Error&) { return 400; },
      .success =
          [](const api::RecordDone& done) {
            return SortedObject({{"id", std::string(done.id)}, {"status", "deleted"}});
          }};
  api::DeleteRecord(r, w, kRoles, [&e](std::string_view id) { return e.metadata.DeleteRole(id); });
}

void HandleListVLANs(Endpoints& e, Request&, Response& w) {
  auto list = e.interfaces.ListVLANs();
  if (!list) {
    WriteError(w, api::ErrorStatus(list.error()), list.error().Message());
    return;
  }
  WriteJSON(w, 200, *list);
}

// A missing parent or a vlan_id of 0 or less is refused before the manager is called. Errors from
// CreateVLAN choose their own status, and success is 201 with the record the manager returns.
void HandleCreateVLAN(Endpoints& e, Request& r, Response& w) {
  auto req = api::ReadBody<CreateVLANRequest>(r, w);
  if (!req) {
    return;
  }
  if (req->parent_name.empty() || req->vlan_id <= 0) {
    WriteError(w, 400, "parent_name and valid vlan_id (1-4094) are required");
    return;
  }
  auto created = e.interfaces.CreateVLAN(*req);
  if (!created) {
    WriteError(w, api::ErrorStatus(created.error()), created.error().Message());
    return;
  }
  WriteJSON(w, 201, *created);
}

// The route's segment is {name}, so the key is given here; the role route uses {id} and names
// none.
void HandleDeleteVLAN(Endpoints& e, Request& r, Response& w) {
  api::DeleteRecord(r, w, {.key = "name"}, [&e](std::string_view name) { return e.interfaces.DeleteVLAN(name); });
}

void HandleGetDebianConfig(Endpoints& e, Request&, Response& w) {
  PersistenceManager* persist = &e.debian;
  auto content = persist->GenerateDebianConfig();
  if (!content) {
    WriteError(w, api::ErrorStatus(content.error()), content.error().Message());
    return;
  }
  WriteJSON(w, 200, SortedObject({{"content", *content}, {"path", persist->VLANFilePath()}}));
}

// The request is not looked at: what is saved comes from the persistence manager alone, so text
// sent by a client has no effect. The answer returns the content together with the path it
// reports.
void HandleSaveDebianConfig(Endpoints& e, Request&, Response& w) {
  PersistenceManager* persist = &e.debian;
  auto content = persist->SaveDebianConfig();
  if (!content) {
    WriteError(w, api::ErrorStatus(content.error()), content.error().Message());
    return;
  }
  const std::string path = persist->VLANFilePath();
  WriteJSON(w, 200,
            SuccessBody({{"content", *content}, {"message", "Configuration saved to " + path}, {"path", path}}));
}

namespace {

struct InterfaceRenameBody {
  std::string new_name;
  std::string name;
};
QUENZO_JSON_FIELDS(InterfaceRenameBody, F("new_name", &InterfaceRenameBody::new_name),
                   F("name", &InterfaceRenameBody::name));

}  // namespace

void HandleRenameInterface(Endpoints& e, Request& r, Response& w) {
  const std::string old_name(r.PathValue("name"));
  auto body = api::ReadBody<InterfaceRenameBody>(r, w);
  if (!body) {
    return;
  }
  // "new_name" is preferred and "name" is the fallback. The choice falls before the trimming, so a
  // new_name of one space beside a name of "lan0" is chosen, trims to nothing and is refused with
  // 400.
  const std::string new_name(core::TrimSpace(body->new_name.empty() ? body->name : body->new_name));
  if (new_name.empty()) {
    WriteError(w, 400, "new interface name is required");
    return;
  }
  auto renamed = e.ops.Rename(old_name, new_name);
  if (!renamed) {
    WriteError(w, api::ErrorStatus(renamed.error()), renamed.error().Message());
    return;
  }
  WriteJSON(
      w, 200,
      SuccessBody({{"interface", core::json::ToValue(*renamed)}, {"new_name", new_name}, {"old_name", old_name}}));
}

std::span<const api::RouteRow<Endpoints>> Routes() {
  // Static, because the returned span only points at the rows. Some paths overlap:
  // /api/interfaces/rates and /api/interfaces/roles also fit /api/interfaces/{name}, which stands
  // above them, so they depend on literal segments being preferred over row order. The rates and
  // the role list are each served under two paths by one handler, so a change to either shows
  // under both.
  static constexpr api::RouteRow<Endpoints> kRoutes[] = {
      {"GET /api/interfaces", HandleListInterfaces, api::Access::kNotRead, 0, true},
      {"GET /api/interfaces/{name}", HandleGetInterface},
      {"POST /api/interfaces/{name}/state", HandleSetInterfaceState},
      {"POST /api/interfaces/{name}/mtu", HandleSetInterfaceMTU},
      {"POST /api/interfaces/{name}/ip", HandleAddInterfaceIP},
      {"DELETE /api/interfaces/{name}/ip", HandleDeleteInterfaceIP},
      {"POST /api/interfaces/{name}/metadata", HandleSetInterfaceMetadata},
      {"GET /api/interfaces/traffic/stream", HandleInterfacesTrafficStream},
      {"GET /api/interfaces/traffic/rates", HandleInterfacesTrafficRates},
      {"GET /api/interfaces/rates", HandleInterfacesTrafficRates},
      {"GET /api/roles", HandleListRoleTags},
      {"GET /api/interfaces/roles", HandleListRoleTags},
      {"POST /api/roles", HandleSaveRoleTag},
      {"PUT /api/roles/{id}", HandleSaveRoleTag},
      {"DELETE /api/roles/{id}", HandleDeleteRoleTag},
      {"GET /api/vlans", HandleListVLANs},
      {"POST /api/vlans", HandleCreateVLAN},
      {"DELETE /api/vlans/{name}", HandleDeleteVLAN},
      {"GET /api/debian/config", HandleGetDebianConfig},
      {"POST /api/debian/apply", HandleSaveDebianConfig},
      {"POST /api/interfaces/{name}/rename", HandleRenameInterface},
  };
  return kRoutes;
}

}  // namespace quenzo::network
