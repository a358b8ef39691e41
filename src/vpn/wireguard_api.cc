// The WireGuard endpoints: interfaces, peers, keys and client
// configurations. A refusal of an interface save, a peer save, a peer state
// change or a key derivation answers 400; a value of the wrong form answers
// 400 on every route, naming its field.
#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "core/json.h"
#include "vpn/api_handlers.h"
#include "vpn/api_util.h"
#include "vpn/wireguard_keys.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

namespace {

// The manager's refusals (a value, an unknown record) answer 400 on the
// routes that say so; a failed write or host program 500.
int RefusalStatus(const core::Error& e) {
  // The three listed kinds blame the request; any other kind counts as a failure of the router
  // itself. A conflict is 400 here, so a route that wants 409 has to test for it before calling
  // this, as the interface save does.
  return e.Is(core::ErrorKind::kInvalid) || e.Is(core::ErrorKind::kNotFound) || e.Is(core::ErrorKind::kConflict) ? 400
                                                                                                                 : 500;
}

// Clears in place, so it must be given the handler's own vector. The public keys stay, since they
// identify the peers.
void BlankPeerSecrets(std::vector<WireGuardPeer>& peers) {
  for (WireGuardPeer& p : peers) {
    p.preshared_key.clear();
  }
}

}  // namespace

// Answers with all interfaces and the peers nested in them. The list is a local copy, so blanking
// it for a reader changes the answer and not what the manager holds.
void HandleListWireGuardInterfaces(Endpoints& m, Request& r, Response& w) {
  std::vector<WireGuardInterface> list = m.wireguard->ListInterfaces();
  if (ReadRole(r)) {
    for (WireGuardInterface& i : list) {
      i.private_key.clear();
      // The nested peers carry preshared keys of their own; clearing only the interface's private
      // key would still send those out.
      BlankPeerSecrets(i.peers);
    }
  }
  WriteJSON(w, 200, list);
}

// Creates or updates an interface from the body. The manager's result holds a flag besides success
// or failure, and the answer passes it on as "changed".
void HandleSaveWireGuardInterface(Endpoints& m, Request& r, Response& w) {
  auto req = api::ReadBody<SaveWireGuardInterfaceRequest>(r, w);
  if (!req) {
    // ReadBody was given the response and has answered already, so writing another error here
    // would answer twice. The same holds for the other early returns after a failed body read.
    return;
  }
  // Copied first, because the request is moved into SaveInterface and its name can't be read for
  // the answer afterwards.
  const std::string name = req->interface.name;
  auto saved = m.wireguard->SaveInterface(std::move(*req));
  if (!saved) {
    // A port another interface holds is a conflict with what is stored.
    WriteError(w, saved.error().Is(core::ErrorKind::kConflict) ? 409 : RefusalStatus(saved.error()),
               saved.error().Message());
    return;
  }
  // changed false: the interface was as saved, and nothing ran.
  WriteJSON(w, 200, SuccessBody({{"name", name}, {"changed", *saved}}));
}

void HandleDeleteWireGuardInterface(Endpoints& m, Request& r, Response& w) {
  // Reading the name and writing the answer is left to the shared helper; this handler supplies
  // only the call that deletes.
  api::DeleteRecord(r, w, kByName, [&m](std::string_view name) { return m.wireguard->DeleteInterface(name); });
}

// One route for both directions: the helper reads the name and the wanted state, and the lambda
// passes both to the manager.
void HandleSetWireGuardInterfaceState(Endpoints& m, Request& r, Response& w) {
  api::SetRecordState(r, w, kByName, api::StateKey::kEnabled, [&m](std::string_view name, bool enabled) {
    return m.wireguard->SetInterfaceEnabled(name, enabled);
  });
}

// Takes the name from the path alone and reads no body. Failures go through StatusOf with 500 as
// the fallback, not through RefusalStatus, so the status rules here differ from those of the save
// routes.
void HandleStartWireGuardInterface(Endpoints& m, Request& r, Response& w) {
  const std::string name(r.PathValue("name"));
  if (auto done = m.wireguard->StartInterface(name); !done) {
    WriteError(w, StatusOf(done.error(), 500), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"name", name}}));
}

void HandleStopWireGuardInterface(Endpoints& m, Request& r, Response& w) {
  const std::string name(r.PathValue("name"));
  if (auto done = m.wireguard->StopInterface(name); !done) {
    WriteError(w, StatusOf(done.error(), 500), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"name", name}}));
}

// The interface in the query is passed on as the filter. As in the interface listing, preshared
// keys are cleared from the local copy before a reader gets it.
void HandleListWireGuardPeers(Endpoints& m, Request& r, Response& w) {
  std::vector<WireGuardPeer> peers = m.wireguard->ListPeers(r.Query("interface"));
  if (ReadRole(r)) {
    BlankPeerSecrets(peers);
  }
  WriteJSON(w, 200, peers);
}

void HandleSaveWireGuardPeer(Endpoints& m, Request& r, Response& w) {
  auto req = api::ReadBody<SaveWireGuardPeerRequest>(r, w, {.unread = "interface and public_key are required"});
  if (!req) {
    return;
  }
  // A body can be well formed and still lack one of the two. The text equals the one for an
  // unreadable body, so a client sees the same message in both cases.
  if (req->peer.public_key.empty() || req->peer.interface.empty()) {
    WriteError(w, 400, "interface and public_key are required");
    return;
  }
  // Both halves of the pair are kept for the answer, as the request is moved away in the next
  // step.
  const std::string iface = req->peer.interface;
  const std::string key = req->peer.public_key;
  if (auto saved = m.wireguard->SavePeer(std::move(*req)); !saved) {
    WriteError(w, RefusalStatus(saved.error()), saved.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"interface", iface}, {"public_key", key}}));
}

// Three ways of naming the peer are tried in turn, and the manager is called only with both parts
// filled in.
void HandleDeleteWireGuardPeer(Endpoints& m, Request& r, Response& w) {
  // The pair from the path, else from the query, else from the body.
  std::string iface(r.PathValue("iface"));
  std::string key(r.PathValue("pubkey"));
  // A path that gives only one half is dropped entirely: both values are replaced by those of the
  // query, so a path half is not combined with a query half.
  if (iface.empty() || key.empty()) {
    iface = r.Query("interface");
    key = r.Query("public_key");
  }
  if (iface.empty() || key.empty()) {
    // Reached only when the query didn't give the full pair, so a complete pair never causes the
    // body to be read. An empty body is accepted here, as the check below reports what is still
    // absent.
    WireGuardPeerKeyBody body;
    if (!api::ReadBodyInto(r, w, body, {.may_be_empty = true})) {
      return;
    }
    // Unlike the step from path to query, this one fills in part by part. With interface=wg0 in
    // the query and only public_key in the body, the two are combined. If both give an interface,
    // the one from the body wins.
    if (!body.interface.empty()) {
      iface = body.interface;
    }
    if (!body.public_key.empty()) {
      key = body.public_key;
    }
  }
  if (iface.empty() || key.empty()) {
    WriteError(w, 400, "interface and public_key are required");
    return;
  }
  if (auto done = m.wireguard->DeletePeer(iface, key); !done) {
    WriteError(w, StatusOf(done.error(), 500), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"interface", iface}, {"public_key", key}}));
}

// The peer is named in the body only, next to the wanted state.
void HandleSetWireGuardPeerState(Endpoints& m, Request& r, Response& w) {
  WireGuardPeerKeyBody body;
  // One call yields the flag and fills body with the pair, so body must not be looked at before
  // this has succeeded.
  const auto enabled = api::StateFlag(r, api::StateKey::kEnabled, body);
  if (!enabled) {
    WriteError(w, 400, enabled.error().Message());
    return;
  }
  if (body.interface.empty() || body.public_key.empty()) {
    WriteError(w, 400, "interface and public_key are required");
    return;
  }
  // Uses RefusalStatus, so an unknown peer answers 400 here, while a delete maps its errors
  // through StatusOf.
  if (auto done = m.wireguard->SetPeerEnabled(body.interface, body.public_key, *enabled); !done) {
    WriteError(w, RefusalStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200,
            SuccessBody({{"interface", body.interface}, {"public_key", body.public_key}, {"enabled", *enabled}}));
}

// Makes a pair and returns it without touching the manager: nothing is stored, so the caller has
// to keep the private key. Failure is 500, since the request carries no value that could be at
// fault.
void HandleWireGuardGenKeys(Endpoints&, Request&, Response& w) {
  auto pair = GenerateKeyPair();
  if (!pair) {
    WriteError(w, 500, pair.error().Message());
    return;
  }
  WriteJSON(w, 200, api::SortedObject({{"private_key", pair->private_key}, {"public_key", pair->public_key}}));
}

// Derives the public key from the one sent and stores neither. A failure answers 400 because the
// only input is the caller's key.
void HandleWireGuardCalcPubKey(Endpoints&, Request& r, Response& w) {
  auto body = api::ReadBody<WireGuardPrivateKeyBody>(r, w, {.unread = "private_key is required"});
  if (!body) {
    return;
  }
  if (body->private_key.empty()) {
    WriteError(w, 400, "private_key is required");
    return;
  }
  auto pub = CalcPublicKey(body->private_key);
  if (!pub) {
    WriteError(w, 400, pub.error().Message());
    return;
  }
  WriteJSON(w, 200, api::SortedObject({{"public_key", *pub}}));
}

// Returns a ready client configuration for one interface. Values other than the interface are left
// to ClientConfig, whose answer has two forms, depending on whether a private key is at hand.
void HandleGenerateWGClientConfig(Endpoints& m, Request& r, Response& w) {
  auto body = api::ReadBody<WireGuardClientConfigBody>(r, w, {.unread = "interface is required"});
  if (!body) {
    return;
  }
  if (body->interface.empty()) {
    WriteError(w, 400, "interface is required");
    return;
  }
  auto made = m.wireguard->ClientConfig(*body);
  if (!made) {
    WriteError(w, StatusOf(made.error(), 500), made.error().Message());
    return;
  }
  // An empty private key means the text has no usable PrivateKey value, so the answer says so with
  // a flag and a note and leaves out client_private_key instead of sending an empty one.
  if (made->private_key.empty()) {
    WriteJSON(w, 200,
              SuccessBody({{"config", made->config},
                           {"client_public_key", made->public_key},
                           {"private_key_included", false},
                           {"note",
                            "The router never had this peer's private key: fill in PrivateKey with the "
                            "key that belongs to its public key."}}));
    return;
  }
  // This is the form that contains a secret: the private key is sent both on its own and as part
  // of the configuration. new_peer is passed on from the manager's result and is present only in
  // this form.
  WriteJSON(w, 200,
            SuccessBody({{"config", made->config},
                         {"client_private_key", made->private_key},
                         {"client_public_key", made->public_key},
                         {"private_key_included", true},
                         {"new_peer", made->new_peer}}));
}

}  // namespace quenzo::vpn
