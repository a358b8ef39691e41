// The interface endpoints as free functions; the network component binds them
// to their routes.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::ops {
// Declarations are enough here because Endpoints holds only references; a source that calls into
// these classes needs their own headers, as component.cc includes them.
class InterfaceOps;
}

namespace quenzo::network {

class Manager;
class MetadataManager;
class PersistenceManager;

// What the interface endpoints use.
struct Endpoints {
  // Nothing here is owned: the component fills the references from objects it holds itself, so an
  // Endpoints must not be used after the component is gone.
  Manager& interfaces;
  MetadataManager& metadata;
  PersistenceManager& debian;
  // Built on the same Manager and PersistenceManager as the references above, so a change made
  // through either path meets the same locks and caches.
  ops::InterfaceOps& ops;
};

// The handlers share one signature so that all of them fit the RouteRow table that Routes()
// returns; a new handler must keep it and needs a row there to be served.
void HandleListInterfaces(Endpoints& m, api::Request& r, api::Response& w);
void HandleGetInterface(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetInterfaceState(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetInterfaceMTU(Endpoints& m, api::Request& r, api::Response& w);
void HandleAddInterfaceIP(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteInterfaceIP(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetInterfaceMetadata(Endpoints& m, api::Request& r, api::Response& w);
void HandleInterfacesTrafficStream(Endpoints& m, api::Request& r, api::Response& w);
void HandleInterfacesTrafficRates(Endpoints& m, api::Request& r, api::Response& w);
void HandleListRoleTags(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveRoleTag(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteRoleTag(Endpoints& m, api::Request& r, api::Response& w);
void HandleListVLANs(Endpoints& m, api::Request& r, api::Response& w);
void HandleCreateVLAN(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteVLAN(Endpoints& m, api::Request& r, api::Response& w);
void HandleGetDebianConfig(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveDebianConfig(Endpoints& m, api::Request& r, api::Response& w);
void HandleRenameInterface(Endpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::network
