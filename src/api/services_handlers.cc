// The management services table and the log listing. A change of a service
// runs its hook (which restarts or stops the listener behind it) after the
// answer's record was read; the answer does not wait for the hook.

#include <charconv>
#include <climits>

#include "api/server.h"
#include "logging/log_store.h"
#include "services/services.h"

namespace quenzo::api {

namespace {

constexpr int kDefaultLogLimit = 100;

struct ServiceUpdateBody {
  int port = 0;
  bool disabled = false;
  std::string certificate;
  std::string comment;  // read and not used: a service's comment is fixed
};
QUENZO_JSON_FIELDS(ServiceUpdateBody, F("port", &ServiceUpdateBody::port),
                   F("disabled", &ServiceUpdateBody::disabled),
                   F("certificate", &ServiceUpdateBody::certificate),
                   F("comment", &ServiceUpdateBody::comment));

struct ServiceStateBody {
  bool disabled = false;
};
QUENZO_JSON_FIELDS(ServiceStateBody, F("disabled", &ServiceStateBody::disabled));

// The "limit" of the log listing: a decimal integer with an optional sign;
// anything else, 0 and negative numbers give the default.
int LogLimit(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      return kDefaultLogLimit;
    }
  }
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n <= 0) {
    return kDefaultLogLimit;
  }
  return n;
}

// Answers the service's record as it is after a change.
void WriteService(Response& w, const services::Manager& svc, const std::string& name) {
  if (auto after = svc.GetService(name)) {
    writeJSON(w, 200, *after);
    return;
  }
  writeError(w, 400, core::Sprintf("service %q not found", name));
}

}  // namespace

bool Server::HaveServices(Response& w) const {
  if (options_.managers.servicesMgr == nullptr) {
    writeError(w, 503, "services manager not configured");
    return false;
  }
  return true;
}

void Server::handleListServices(Request&, Response& w) {
  if (!HaveServices(w)) {
    return;
  }
  writeJSON(w, 200, options_.managers.servicesMgr->ListServices());
}

void Server::handleUpdateService(Request& r, Response& w) {
  if (!HaveServices(w)) {
    return;
  }
  auto body = core::json::Decode<ServiceUpdateBody>(r.body);
  if (!body) {
    writeError(w, 400, "invalid request body");
    return;
  }
  services::Manager* svc = options_.managers.servicesMgr;
  std::string name(r.PathValue("name"));
  // The certificate is always given: an absent or empty one clears it.
  if (auto done = svc->SetService(name, body->port, body->disabled, body->certificate); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  WriteService(w, *svc, name);
}

void Server::handleSetServiceState(Request& r, Response& w) {
  if (!HaveServices(w)) {
    return;
  }
  auto body = core::json::Decode<ServiceStateBody>(r.body);
  if (!body) {
    writeError(w, 400, "invalid request body");
    return;
  }
  services::Manager* svc = options_.managers.servicesMgr;
  std::string name(r.PathValue("name"));
  if (auto done = svc->SetServiceState(name, body->disabled); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  WriteService(w, *svc, name);
}

void Server::handleListLogs(Request& r, Response& w) {
  const int limit = LogLimit(r.Query("limit"));
  std::string filter = r.Query("filter");
  if (filter.empty()) {
    filter = r.Query("where");
  }
  const logging::Logger& store =
      options_.managers.logStore != nullptr ? *options_.managers.logStore : logging::GetLogger();
  std::vector<logging::LogEntry> logs = store.List(limit, filter);
  const auto total = static_cast<std::int64_t>(logs.size());
  Value list = logs.empty() ? Value() : core::json::ToValue(logs);
  writeJSON(w, 200, SortedObject({{"logs", std::move(list)}, {"total", total}}));
}

}  // namespace quenzo::api
