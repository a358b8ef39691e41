// The interface endpoints as free functions; the network component binds them
// to their routes.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::ops {
class InterfaceOps;
}

namespace quenzo::network {

class Manager;
class MetadataManager;
class PersistenceManager;

// What the interface endpoints use.
struct Endpoints {
  Manager& interfaces;
  MetadataManager& metadata;
  PersistenceManager& debian;
  ops::InterfaceOps& ops;
};

void handleListInterfaces(Endpoints& m, api::Request& r, api::Response& w);
void handleGetInterface(Endpoints& m, api::Request& r, api::Response& w);
void handleSetInterfaceState(Endpoints& m, api::Request& r, api::Response& w);
void handleSetInterfaceMTU(Endpoints& m, api::Request& r, api::Response& w);
void handleAddInterfaceIP(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteInterfaceIP(Endpoints& m, api::Request& r, api::Response& w);
void handleSetInterfaceMetadata(Endpoints& m, api::Request& r, api::Response& w);
void handleInterfacesTrafficStream(Endpoints& m, api::Request& r, api::Response& w);
void handleInterfacesTrafficRates(Endpoints& m, api::Request& r, api::Response& w);
void handleListRoleTags(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveRoleTag(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteRoleTag(Endpoints& m, api::Request& r, api::Response& w);
void handleListVLANs(Endpoints& m, api::Request& r, api::Response& w);
void handleCreateVLAN(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteVLAN(Endpoints& m, api::Request& r, api::Response& w);
void handleGetDebianConfig(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveDebianConfig(Endpoints& m, api::Request& r, api::Response& w);
void handleRenameInterface(Endpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::network
