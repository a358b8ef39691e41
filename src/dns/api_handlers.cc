// The DNS endpoints: settings, static records, the cache flush and the
// status. Each handler decodes its body, makes one call of the DNS manager
// and writes one answer; the manager checks every value, and a value it
// refuses (or dnsmasq refuses) leaves nothing stored.

#include "dns/api_handlers.h"

#include <string>
#include <utility>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/record_routes.h"
#include "core/json.h"
#include "dns/manager.h"

namespace quenzo::dns {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

void HandleGetDNSSettings(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetSettings()); }

void HandleSaveDNSSettings(Manager& m, Request& r, Response& w) {
  DNSSettings body{};
  if (!api::ReadBodyInto(r, w, body)) {
    return;
  }
  if (auto done = m.SaveSettings(body); !done) {
    WriteError(w, 400, done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"settings", core::json::ToValue(m.GetSettings())}}));
}

void HandleListDNSStatic(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListStaticRecords()); }

void HandleSaveDNSStatic(Manager& m, Request& r, Response& w) {
  StaticRecord body{};
  if (!api::ReadBodyInto(r, w, body)) {
    return;
  }
  // The answer carries the record as stored, so a new record's caller has
  // the id it was given (and sees its values as they are served).
  auto stored = m.SaveStaticRecord(body);
  if (!stored) {
    WriteError(w, 400, stored.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"record", core::json::ToValue(*stored)}}));
}

void HandleDeleteDNSStatic(Manager& m, Request& r, Response& w) {
  // An unknown record is 404; a change the host refused is the host's
  // failure (500), and the record stays.
  static constexpr api::RecordAnswers kDelete{.missing = "record ID is required"};
  api::DeleteRecord(r, w, kDelete, [&m](std::string_view id) { return m.DeleteStaticRecord(id); });
}

void HandleSetDNSStaticState(Manager& m, Request& r, Response& w) {
  api::SetRecordState(r, w, {}, api::StateKey::kDisabled,
                      [&m](std::string_view id, bool disabled) { return m.ToggleStaticRecord(id, disabled); });
}

void HandleFlushDNSCache(Manager& m, Request&, Response& w) {
  // The flush goes through dnsmasq's unit, which can fail (the service is
  // stopped, its reload refused): the caller is told instead of a success.
  if (auto done = m.FlushCache(); !done) {
    WriteError(w, api::ErrorStatus(done.error()), done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"message", "DNS cache flushed successfully"}}));
}

void HandleGetDNSStatus(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.GetStatus()); }

std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"GET /api/dns/settings", HandleGetDNSSettings},
      {"POST /api/dns/settings", HandleSaveDNSSettings},
      {"GET /api/dns/static", HandleListDNSStatic},
      {"POST /api/dns/static", HandleSaveDNSStatic},
      {"DELETE /api/dns/static/{id}", HandleDeleteDNSStatic},
      {"POST /api/dns/static/{id}/state", HandleSetDNSStaticState},
      {"POST /api/dns/flush", HandleFlushDNSCache},
      {"GET /api/dns/status", HandleGetDNSStatus},
  };
  return kRoutes;
}

}  // namespace quenzo::dns
