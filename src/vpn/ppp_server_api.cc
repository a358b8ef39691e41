// The PPP server and IPsec endpoints: profiles, accounts, sessions, the
// four servers' settings and the site-to-site tunnels. Manager refusals and
// tool failures answer 500 with the manager's text; a value of the wrong
// form answers 400 naming its field, and then nothing was stored, written or
// run. Passwords and keys are blanked for the read role.
#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "core/json.h"
#include "vpn/api_handlers.h"
#include "vpn/api_util.h"
#include "vpn/ipsec_manager.h"
#include "vpn/ppp_server_manager.h"

namespace quenzo::vpn {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

namespace {

// Sends the manager's own text to the client, with 500 passed to StatusOf as the default status.
// Whatever a manager puts into an error text therefore reaches the client, so a password or key
// has no place in one.
void Fail(Response& w, const core::Error& e) { WriteError(w, StatusOf(e, 500), e.Message()); }

}  // namespace

// --- IPsec site-to-site ------------------------------------------------------

void HandleListIPSec(Endpoints& m, Request& r, Response& w) {
  std::vector<IPSecConnection> list = m.ipsec->List();
  if (ReadRole(r)) {
    for (IPSecConnection& c : list) {
      // list is the handler's own copy, so clearing the key here leaves the stored connection as
      // it is.
      c.preshared_key.clear();
    }
  }
  WriteJSON(w, 200, list);
}

void HandleSaveIPSecTunnel(Endpoints& m, Request& r, Response& w) {
  auto c = api::ReadBody<IPSecConnection>(r, w);
  // The handlers here leave the answer for an unreadable body to ReadBody, which is given w, and
  // write nothing more themselves.
  if (!c) {
    return;
  }
  if (c->name.empty()) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  // Copied first, because the record is moved into SaveConnection and its name cannot be relied on
  // for the answer afterwards.
  const std::string name = c->name;
  if (auto done = m.ipsec->SaveConnection(std::move(*c)); !done) {
    Fail(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"name", name}}));
}

void HandleDeleteIPSecTunnel(Endpoints& m, Request& r, Response& w) {
  // The manager call is passed as a callback together with the kind of key: tunnels and profiles
  // go by name, accounts by id.
  api::DeleteRecord(r, w, kByName, [&m](std::string_view name) { return m.ipsec->DeleteConnection(name); });
}

void HandleSetIPSecState(Endpoints& m, Request& r, Response& w) {
  api::SetRecordState(r, w, kByName, api::StateKey::kEnabled,
                      [&m](std::string_view name, bool enabled) { return m.ipsec->SetEnabled(name, enabled); });
}

void HandleInitiateIPSecTunnel(Endpoints& m, Request& r, Response& w) {
  const std::string name(r.PathValue("name"));
  // The exchange with a silent peer lasts a minute: the start runs on the
  // manager's queue and the listing shows how it ends.
  if (auto done = m.ipsec->Initiate(name); !done) {
    Fail(w, done.error());
    return;
  }
  // CONNECTING is a fixed word and not a state read back: success here means only that the start
  // was accepted.
  WriteJSON(w, 200, SuccessBody({{"name", name}, {"status", "CONNECTING"}}));
}

void HandleTerminateIPSecTunnel(Endpoints& m, Request& r, Response& w) {
  const std::string name(r.PathValue("name"));
  if (auto done = m.ipsec->StopTunnel(name); !done) {
    Fail(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"name", name}}));
}

// --- PPP profiles, accounts and sessions -----------------------------------

void HandleListPPPProfiles(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, m.ppp_server->ListProfiles()); }

void HandleSavePPPProfile(Endpoints& m, Request& r, Response& w) {
  auto p = api::ReadBody<PPPProfile>(r, w);
  if (!p) {
    return;
  }
  // SaveProfile works on *p itself and fills in an empty id and empty addresses, but it requires
  // the name, so the name answered below is the one the client sent.
  if (auto done = m.ppp_server->SaveProfile(*p); !done) {
    Fail(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"name", p->name}}));
}

void HandleDeletePPPProfile(Endpoints& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, kByName, [&m](std::string_view name) { return m.ppp_server->DeleteProfile(name); });
}

void HandleListPPPSecrets(Endpoints& m, Request& r, Response& w) {
  // The list holds copies, so blanking for the read role does not touch the passwords that go into
  // the secrets files.
  std::vector<PPPSecret> list = m.ppp_server->ListSecrets();
  if (ReadRole(r)) {
    for (PPPSecret& s : list) {
      s.password.clear();
    }
  }
  WriteJSON(w, 200, list);
}

void HandleSavePPPSecret(Endpoints& m, Request& r, Response& w) {
  auto s = api::ReadBody<PPPSecret>(r, w);
  if (!s) {
    return;
  }
  if (auto done = m.ppp_server->SaveSecret(*s); !done) {
    Fail(w, done.error());
    return;
  }
  // The id is read after SaveSecret, which makes one up when the client sent none. The client
  // needs it later, since the state and delete calls find an account by id.
  WriteJSON(w, 200, SuccessBody({{"id", s->id}, {"name", s->name}}));
}

void HandleSetPPPSecretState(Endpoints& m, Request& r, Response& w) {
  // The flag has the opposite sense to the tunnels' one: true shuts the account out.
  // SetSecretState stores it, and AccountEntries then leaves the account's line out of the secrets
  // files.
  api::SetRecordState(r, w, kByID, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.ppp_server->SetSecretState(id, disabled); });
}

void HandleDeletePPPSecret(Endpoints& m, Request& r, Response& w) {
  api::DeleteRecord(r, w, kByID, [&m](std::string_view id) { return m.ppp_server->DeleteSecret(id); });
}

void HandleListPPPSessions(Endpoints& m, Request&, Response& w) {
  // There is no role check: the sessions go out the same to each role.
  WriteJSON(w, 200, m.ppp_server->ListActiveSessions());
}

void HandleDisconnectPPPSession(Endpoints& m, Request& r, Response& w) {
  const std::string iface(r.PathValue("iface"));
  if (auto done = m.ppp_server->DisconnectSession(iface); !done) {
    Fail(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"interface", iface}}));
}

// --- The servers' settings -------------------------------------------------

void HandleGetPPPoEServer(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, m.ppp_server->GetPPPoEServer()); }

void HandleSetPPPoEServer(Endpoints& m, Request& r, Response& w) {
  auto c = api::ReadBody<PPPoEServerConfig>(r, w);
  if (!c) {
    return;
  }
  if (auto done = m.ppp_server->SetPPPoEServer(*c); !done) {
    Fail(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

void HandleGetPPTPServer(Endpoints& m, Request&, Response& w) { WriteJSON(w, 200, m.ppp_server->GetPPTPServer()); }

void HandleSetPPTPServer(Endpoints& m, Request& r, Response& w) {
  auto c = api::ReadBody<PPTPServerConfig>(r, w);
  if (!c) {
    return;
  }
  if (auto done = m.ppp_server->SetPPTPServer(*c); !done) {
    Fail(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

void HandleGetL2TPServer(Endpoints& m, Request& r, Response& w) {
  L2TPServerConfig c = m.ppp_server->GetL2TPServer();
  // These settings carry a secret, so the read role gets a copy with it cleared, while the PPPoE
  // and PPTP settings go out as they are.
  if (ReadRole(r)) {
    c.ipsec_secret.clear();
  }
  WriteJSON(w, 200, c);
}

void HandleSetL2TPServer(Endpoints& m, Request& r, Response& w) {
  auto c = api::ReadBody<L2TPServerConfig>(r, w);
  if (!c) {
    return;
  }
  // Kept past the check, unlike in the other setters, because the success value matters here:
  // ApplyL2TP sets restarted to "xl2tpd" when it restarted that daemon and the change was taken.
  // The answer then carries that name, and a save that restarted nothing gets the plain body.
  auto done = m.ppp_server->SetL2TPServer(*c);
  if (!done) {
    Fail(w, done.error());
    return;
  }
  // A restart of xl2tpd ended the clients' calls for a moment: said.
  WriteJSON(w, 200, done->restarted.empty() ? SuccessBody() : SuccessBody({{"restarted", done->restarted}}));
}

void HandleGetIPSecServer(Endpoints& m, Request& r, Response& w) {
  IPSecServerConfig c = m.ppp_server->GetIPSecServer();
  // Remote clients authenticate with this key, so the read role may see the pool and the subnets
  // but not the key.
  if (ReadRole(r)) {
    c.preshared_key.clear();
  }
  WriteJSON(w, 200, c);
}

void HandleSetIPSecServer(Endpoints& m, Request& r, Response& w) {
  auto c = api::ReadBody<IPSecServerConfig>(r, w);
  if (!c) {
    return;
  }
  if (auto done = m.ppp_server->SetIPSecServer(*c); !done) {
    Fail(w, done.error());
    return;
  }
  WriteJSON(w, 200, SuccessBody());
}

}  // namespace quenzo::vpn
