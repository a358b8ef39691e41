// The DNS endpoints: settings, static records, the cache flush and the
// status. Each handler decodes its body, makes one call of the DNS manager
// and writes one answer; the manager checks every value, and a value it
// refuses (or dnsmasq refuses) leaves nothing stored.

#include "dns/api_handlers.h"

#include <string>
#include <utility>

#include "api/answer.h"
#include "core/json.h"
#include "dns/manager.h"

namespace quenzo::dns {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::writeError;
using api::writeJSON;

namespace {

struct DisabledStateBody {
  bool disabled = false;
};
QUENZO_JSON_FIELDS(DisabledStateBody, F("disabled", &DisabledStateBody::disabled));

// Decodes the body into a value-initialised T; answers 400 when it does not
// decode.
template <class T>
bool DecodeBody(const Request& r, Response& w, T& out) {
  out = T{};
  if (auto decoded = core::json::DecodeBodyInto(r.body, out); !decoded) {
    writeError(w, 400, api::BodyRefusal(decoded.error()));
    return false;
  }
  return true;
}

}  // namespace

void handleGetDNSSettings(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetSettings()); }

void handleSaveDNSSettings(Manager& m, Request& r, Response& w) {
  DNSSettings body;
  if (!DecodeBody(r, w, body)) {
    return;
  }
  if (auto done = m.SaveSettings(body); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"settings", core::json::ToValue(m.GetSettings())}}));
}

void handleListDNSStatic(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListStaticRecords()); }

void handleSaveDNSStatic(Manager& m, Request& r, Response& w) {
  StaticRecord body;
  if (!DecodeBody(r, w, body)) {
    return;
  }
  // The answer carries the record as it was sent: a new record's id is
  // empty there, and a caller that needs it lists the records.
  if (auto stored = m.SaveStaticRecord(body); !stored) {
    writeError(w, 400, stored.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"record", core::json::ToValue(body)}}));
}

void handleDeleteDNSStatic(Manager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "record ID is required");
    return;
  }
  if (auto done = m.DeleteStaticRecord(id); !done) {
    writeError(w, 404, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"id", id}}));
}

void handleSetDNSStaticState(Manager& m, Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  DisabledStateBody body;
  if (!DecodeBody(r, w, body)) {
    return;
  }
  if (auto done = m.ToggleStaticRecord(id, body.disabled); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"disabled", body.disabled}, {"id", id}}));
}

void handleFlushDNSCache(Manager& m, Request&, Response& w) {
  // The flush goes through dnsmasq's unit, which can fail (the service is
  // stopped, its reload refused): the caller is told instead of a success.
  if (auto done = m.FlushCache(); !done) {
    writeError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "DNS cache flushed successfully"}}));
}

void handleGetDNSStatus(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.GetStatus()); }

std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/dns/settings", handleGetDNSSettings},
      {"POST /api/dns/settings", handleSaveDNSSettings},
      {"GET /api/dns/static", handleListDNSStatic},
      {"POST /api/dns/static", handleSaveDNSStatic},
      {"DELETE /api/dns/static/{id}", handleDeleteDNSStatic},
      {"POST /api/dns/static/{id}/state", handleSetDNSStaticState},
      {"POST /api/dns/flush", handleFlushDNSCache},
      {"GET /api/dns/status", handleGetDNSStatus},
  };
  return kRoutes;
}

}  // namespace quenzo::dns
