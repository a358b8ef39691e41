// The PPPoE, PPTP and L2TP client endpoints: identical handlers over the
// three managers. A refused value answers 400, a dialler failure 500, each with the
// manager's text; a value of the wrong form answers 400 naming its field.
// Passwords and L2TP IPsec secrets are blanked for the read role.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "core/json.h"
#include "vpn/api_handlers.h"
#include "vpn/api_util.h"
#include "vpn/ppp_client_manager.h"

namespace quenzo::vpn {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

namespace {

// List picks the overload by record type, so a new client kind needs its own Blank covering each
// secret field it has.
void Blank(PPPoEInstance& c) { c.password.clear(); }
void Blank(PPTPInstance& c) { c.password.clear(); }
void Blank(L2TPInstance& c) {
  c.password.clear();
  c.ipsec_secret.clear();
}

// The answer to a change: it names the daemon that had to be restarted for
// it (ending the calls it carried), when one had.
core::json::Value Answer(const std::string& name, const ClientChange& change) {
  return change.restarted.empty() ? SuccessBody({{"name", name}})
                                  : SuccessBody({{"name", name}, {"restarted", change.restarted}});
}

template <class R>
void List(PPPClientManager<R>& m, Request& r, Response& w) {
  // The list is a local copy, so blanking it leaves the manager's stored passwords untouched.
  std::vector<R> list = m.List();
  if (ReadRole(r)) {
    for (R& c : list) {
      Blank(c);
    }
  }
  WriteJSON(w, 200, list);
}

// Creates or changes one client from the request body. The manager decides whether the record is
// acceptable; this step only turns its result into an answer.
template <class R>
void Save(PPPClientManager<R>& m, Request& r, Response& w) {
  auto c = api::ReadBody<R>(r, w);
  // Nothing is written here, because ReadBody was given the response to answer a bad body itself.
  if (!c) {
    return;
  }
  // Copied before the record is moved into the manager, as the answer still needs the name.
  const std::string name = c->name;
  auto done = m.Save(std::move(*c));
  if (!done) {
    // The 500 is the fallback for errors that StatusOf does not map to a status of their own.
    WriteError(w, StatusOf(done.error(), 500), done.error().Message());
    return;
  }
  WriteJSON(w, 200, Answer(name, *done));
}

// Runs one manager method, given as a member pointer, on the client named in the path. Delete,
// Connect and Disconnect share this, so their error answers stay alike.
template <class R, class Op>
void ByName(PPPClientManager<R>& m, Request& r, Response& w, Op op) {
  const std::string name(r.PathValue("name"));
  auto done = (m.*op)(name);
  if (!done) {
    WriteError(w, StatusOf(done.error(), 500), done.error().Message());
    return;
  }
  // Chosen at compile time from what the method returns. Only a ClientChange can name a restarted
  // daemon, and Answer accepts nothing else, so the branch not taken must not be compiled for
  // other results.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*done)>, ClientChange>) {
    WriteJSON(w, 200, Answer(name, *done));
  } else {
    WriteJSON(w, 200, SuccessBody({{"name", name}}));
  }
}

// SetRecordState takes the name and the wanted state from the request and hands both to the
// lambda, which leaves the change to the manager.
template <class R>
void State(PPPClientManager<R>& m, Request& r, Response& w) {
  api::SetRecordState(r, w, kByName, api::StateKey::kEnabled,
                      [&m](std::string_view name, bool enabled) { return m.SetEnabled(name, enabled); });
}

}  // namespace

void HandleListPPPoE(Endpoints& m, Request& r, Response& w) { List(*m.pppoe, r, w); }
void HandleSavePPPoE(Endpoints& m, Request& r, Response& w) { Save(*m.pppoe, r, w); }
// The record type in the member pointer has to match the manager it is applied to; a mismatch,
// such as PPTPInstance with m.pppoe, does not compile.
void HandleDeletePPPoE(Endpoints& m, Request& r, Response& w) {
  ByName(*m.pppoe, r, w, &PPPClientManager<PPPoEInstance>::Delete);
}
void HandleSetPPPoEState(Endpoints& m, Request& r, Response& w) { State(*m.pppoe, r, w); }
void HandleConnectPPPoE(Endpoints& m, Request& r, Response& w) {
  ByName(*m.pppoe, r, w, &PPPClientManager<PPPoEInstance>::Connect);
}
void HandleDisconnectPPPoE(Endpoints& m, Request& r, Response& w) {
  ByName(*m.pppoe, r, w, &PPPClientManager<PPPoEInstance>::Disconnect);
}

// The record type is deduced from the manager, which selects the matching Blank and body form.
void HandleListPPTP(Endpoints& m, Request& r, Response& w) { List(*m.pptp, r, w); }
void HandleSavePPTP(Endpoints& m, Request& r, Response& w) { Save(*m.pptp, r, w); }
void HandleDeletePPTP(Endpoints& m, Request& r, Response& w) {
  ByName(*m.pptp, r, w, &PPPClientManager<PPTPInstance>::Delete);
}
void HandleSetPPTPState(Endpoints& m, Request& r, Response& w) { State(*m.pptp, r, w); }
void HandleConnectPPTP(Endpoints& m, Request& r, Response& w) {
  ByName(*m.pptp, r, w, &PPPClientManager<PPTPInstance>::Connect);
}
void HandleDisconnectPPTP(Endpoints& m, Request& r, Response& w) {
  ByName(*m.pptp, r, w, &PPPClientManager<PPTPInstance>::Disconnect);
}

// Here the read role gets both the password and the IPsec secret blanked, through the L2TP
// overload.
void HandleListL2TP(Endpoints& m, Request& r, Response& w) { List(*m.l2tp, r, w); }
void HandleSaveL2TP(Endpoints& m, Request& r, Response& w) { Save(*m.l2tp, r, w); }
void HandleDeleteL2TP(Endpoints& m, Request& r, Response& w) {
  ByName(*m.l2tp, r, w, &PPPClientManager<L2TPInstance>::Delete);
}
void HandleSetL2TPState(Endpoints& m, Request& r, Response& w) { State(*m.l2tp, r, w); }
void HandleConnectL2TP(Endpoints& m, Request& r, Response& w) {
  ByName(*m.l2tp, r, w, &PPPClientManager<L2TPInstance>::Connect);
}
void HandleDisconnectL2TP(Endpoints& m, Request& r, Response& w) {
  ByName(*m.l2tp, r, w, &PPPClientManager<L2TPInstance>::Disconnect);
}

}  // namespace quenzo::vpn
