// The management services table. A change of a service
// runs its hook (which restarts or stops the listener behind it) after the
// answer's record was read; the answer does not wait for the hook.

#include "services/api_handlers.h"

#include "api/answer.h"
#include "api/bodies.h"
#include "core/json.h"

#include "ops/certificates.h"
#include "services/services.h"

namespace quenzo::services {

using api::Request;
using api::Response;
using api::WriteError;
using api::WriteJSON;

namespace {

struct ServiceUpdateBody {
  int port = 0;
  bool disabled = false;
  std::string certificate;
  std::string comment;  // read and not used: a service's comment is fixed
};
QUENZO_JSON_FIELDS(ServiceUpdateBody, F("port", &ServiceUpdateBody::port), F("disabled", &ServiceUpdateBody::disabled),
                   F("certificate", &ServiceUpdateBody::certificate), F("comment", &ServiceUpdateBody::comment));

// Answers the service's record as it is after a change.
void WriteService(Response& w, const Manager& svc, const std::string& name) {
  if (auto after = svc.GetService(name)) {
    WriteJSON(w, 200, *after);
    return;
  }
  WriteError(w, 400, core::Sprintf("service %q not found", name));
}

bool HaveServices(ServiceEndpoints& m, Response& w) {
  if (m.services == nullptr) {
    WriteError(w, 503, "services manager not configured");
    return false;
  }
  return true;
}

}  // namespace

void HandleListServices(ServiceEndpoints& m, Request&, Response& w) {
  if (!HaveServices(m, w)) {
    return;
  }
  if (m.http_addr.empty()) {
    WriteJSON(w, 200, m.services->ListServices());
    return;
  }
  core::json::Value list = core::json::ToValue(m.services->ListServices());
  for (auto& entry : list) {
    if (entry.value("name", "") == kServiceWWW) {
      entry["listen_address"] = m.http_addr;
    }
  }
  WriteJSON(w, 200, list);
}

void HandleUpdateService(ServiceEndpoints& m, Request& r, Response& w) {
  if (!HaveServices(m, w)) {
    return;
  }
  auto body = api::ReadBody<ServiceUpdateBody>(r, w);
  if (!body) {
    return;
  }
  Manager* svc = m.services;
  std::string name(r.PathValue("name"));
  // The certificate is always given: an absent or empty one clears it.
  auto done = m.operations != nullptr ? m.operations->SetService(name, body->port, body->disabled, body->certificate)
                                      : svc->SetService(name, body->port, body->disabled, body->certificate);
  if (!done) {
    WriteError(w, 400, done.error().Message());
    return;
  }
  WriteService(w, *svc, name);
}

void HandleSetServiceState(ServiceEndpoints& m, Request& r, Response& w) {
  if (!HaveServices(m, w)) {
    return;
  }
  const auto disabled = api::StateFlag(r, api::StateKey::kDisabled);
  if (!disabled) {
    WriteError(w, 400, disabled.error().Message());
    return;
  }
  Manager* svc = m.services;
  std::string name(r.PathValue("name"));
  auto done =
      m.operations != nullptr ? m.operations->SetServiceState(name, *disabled) : svc->SetServiceState(name, *disabled);
  if (!done) {
    WriteError(w, 400, done.error().Message());
    return;
  }
  WriteService(w, *svc, name);
}

std::function<bool()> WwwDisabled(const Manager& m) {
  return [&m] { return m.IsDisabled(kServiceWWW); };
}

std::span<const api::RouteRow<ServiceEndpoints>> Routes() {
  static constexpr api::RouteRow<ServiceEndpoints> kRoutes[] = {
      {"GET /api/system/services", HandleListServices},
      {"POST /api/system/services/{name}", HandleUpdateService},
      {"PUT /api/system/services/{name}", HandleUpdateService},
      {"POST /api/system/services/{name}/state", HandleSetServiceState},
  };
  return kRoutes;
}

}  // namespace quenzo::services
