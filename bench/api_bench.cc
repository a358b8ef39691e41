// The API's route table and request gate.
//
// api/route_lookup: picking the route of a request among the whole table,
// ours (the segment tree) against the reference, the HTTP library's own way of
// routing: every pattern as a regular expression, tried in order.
// api/serve_status: one authenticated GET through the gate and the table to
// a handler that writes a small JSON answer, without sockets.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

#include "api/router.h"
#include "api/server.h"
#include "daemon/declared_routes.h"

namespace quenzo::api {
namespace {

// Requests spread over the table: literals, wildcards, deep paths, a miss.
const std::vector<std::pair<std::string, std::string>>& Requests() {
  static const std::vector<std::pair<std::string, std::string>> r = {
      {"GET", "/api/system/status"},
      {"GET", "/api/interfaces/eth0"},
      {"POST", "/api/firewall/filter/filter-1700000000/state"},
      {"DELETE", "/api/vpn/wireguard/peers/wg0/AbCdEf+gh/ij=="},
      {"GET", "/api/routing/filters/as-lists"},
      {"POST", "/api/users/alice/password"},
      {"GET", "/api/no/such/path"},
      {"GET", "/.well-known/acme-challenge/token-1"},
  };
  return r;
}

// The daemon's route table, as its areas declare it.
const std::vector<BoundRoute>& DaemonRoutes() {
  static const std::vector<BoundRoute> routes = [] {
    auto declared = daemon::DeclaredRoutes();
    return declared ? std::move(*declared) : std::vector<BoundRoute>();
  }();
  return routes;
}

void BM_RouteLookupOurs(benchmark::State& state) {
  Router router;
  for (const BoundRoute& e : DaemonRoutes()) {
    (void)router.Add(e.pattern, [](Request&, Response&) {});
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    for (const auto& [method, path] : Requests()) {
      auto parsed = ParseRequestPath(path);
      auto found = router.Find(method, *parsed, "");
      matched += found.outcome == Router::Outcome::kMatched ? 1 : 0;
      benchmark::DoNotOptimize(found);
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Requests().size()));
}
BENCHMARK(BM_RouteLookupOurs)->Name("api/route_lookup/ours");

void BM_RouteLookupReference(benchmark::State& state) {
  struct Entry {
    std::string method;
    std::regex re;
  };
  std::vector<Entry> table;
  for (const BoundRoute& e : DaemonRoutes()) {
    std::string pattern(e.pattern);
    auto blank = pattern.find(' ');
    std::string path = pattern.substr(blank + 1);
    std::string re;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '{') {
        auto close = path.find('}', i);
        re += path.compare(close - 3, 3, "...") == 0 ? "(.*)" : "([^/]+)";
        i = close;
      } else if (std::string_view(".+*?()[]|^$\\").find(path[i]) != std::string_view::npos) {
        re += '\\';
        re += path[i];
      } else {
        re += path[i];
      }
    }
    table.push_back(Entry{pattern.substr(0, blank), std::regex(re)});
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    for (const auto& [method, path] : Requests()) {
      std::smatch m;
      for (const auto& e : table) {
        if (e.method == method && std::regex_match(path, m, e.re)) {
          ++matched;
          break;
        }
      }
      benchmark::DoNotOptimize(m);
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Requests().size()));
}
BENCHMARK(BM_RouteLookupReference)->Name("api/route_lookup/reference");

void BM_ServeStatus(benchmark::State& state) {
  ServerOptions o;
  o.validate_session = [](std::string_view token) -> core::Result<SessionInfo> {
    if (token == "tok") {
      return SessionInfo{"tok", "admin", "full", core::Time()};
    }
    return core::Fail(core::Error("session expired"));
  };
  o.www_disabled = [] { return false; };
  o.routes.push_back({"GET /api/system/status",
                      [](Request&, Response& w) {
                        WriteJSON(w, 200, SortedObject({{"hostname", "router"}, {"uptime_seconds", 1234}}));
                      },
                      0, true});
  auto server = Server::NewServer(std::move(o));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  Headers headers;
  headers.Add("Authorization", "Bearer tok");
  for (auto _ : state) {
    Request req("GET", "/api/system/status", headers, "");
    Response w;
    (*server)->ServeHTTP(req, w);
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(BM_ServeStatus)->Name("api/serve_status");

}  // namespace
}  // namespace quenzo::api
