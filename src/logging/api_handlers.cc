// The log listing: the newest entries of the log store.
#include "logging/api_handlers.h"

#include <charconv>

#include "api/answer.h"
#include "logging/log_store.h"

namespace quenzo::logging {

using api::Request;
using api::Response;
using api::SortedObject;
using api::writeJSON;

namespace {

constexpr int kDefaultLogLimit = 100;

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

}  // namespace

void handleListLogs(Logger& m, Request& r, Response& w) {
  const int limit = LogLimit(r.Query("limit"));
  std::string filter = r.Query("filter");
  if (filter.empty()) {
    filter = r.Query("where");
  }
  std::vector<LogEntry> logs = m.List(limit, filter);
  const auto total = static_cast<std::int64_t>(logs.size());
  core::json::Value list = logs.empty() ? core::json::Value() : core::json::ToValue(logs);
  writeJSON(w, 200, SortedObject({{"logs", std::move(list)}, {"total", total}}));
}

core::Result<void> BindRoutes(api::Binder& binder, Logger& m) {
  return binder.Bind("handleListLogs", m, handleListLogs);
}

}  // namespace quenzo::logging
