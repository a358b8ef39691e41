// The log listing: the newest entries of the log store.
#include "logging/api_handlers.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>

#include "api/answer.h"
#include "logging/log_store.h"

namespace quenzo::logging {

using api::Request;
using api::Response;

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

void HandleListLogs(Logger& m, Request& r, Response& w) {
  const int limit = LogLimit(r.Query("limit"));
  std::string filter = r.Query("filter");
  if (filter.empty()) {
    filter = r.Query("where");
  }
  std::vector<LogEntry> logs = m.List(limit, filter);
  // {"logs":[...] or null,"total":n}, written straight from the records.
  std::string body;
  try {
    core::json::Writer out(body);
    out.WholeFloatsAsIntegers(true);
    out.BeginObject();
    out.Key("logs");
    if (logs.empty()) {
      out.Null();
    } else {
      core::json::Write(out, logs);
    }
    out.Key("total");
    out.Int(static_cast<std::int64_t>(logs.size()));
    out.EndObject();
    body.push_back('\n');
  } catch (const std::exception&) {
    body.clear();
  }
  api::WriteJSONText(w, 200, std::move(body));
}

std::span<const api::RouteRow<Logger>> Routes() {
  static constexpr api::RouteRow<Logger> kRoutes[] = {
      {"GET /api/system/logs", HandleListLogs},
  };
  return kRoutes;
}

}  // namespace quenzo::logging
