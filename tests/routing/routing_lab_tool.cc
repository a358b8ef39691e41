// Runs the routing manager inside a lab sandbox, as the daemon runs it:
//
//   routing_lab_tool serve PORT [HEALTH_MS SYNC_MS]
//
// builds the manager with its real paths, runner and kernel access, pushes
// the stored state (ApplyAll), starts its workers (the health scan and the
// re-check, every 2 s and 3 s as in the daemon unless other periods are
// given) and then takes operations
// over HTTP on 127.0.0.1:PORT until SIGTERM: POST /call with a JSON array
// ["OP", "ARG", ...] answers the operation's result as JSON, or
// {"error": "..."}. Operations:
//   save-route JSON | delete-route ID | set-route-state ID 0|1 | list-routes
//   rename OLD NEW | save-rule JSON | delete-rule ID | list-rules
//   save-table JSON | list-tables
// The manager's log lines go to standard error. Refuses to run outside a
// sandbox (the lab marks its own host names).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/json.h"
#include "routing/routing_manager.h"

namespace {

using quenzo::core::json::Value;
namespace routing = quenzo::routing;

std::string Error(std::string_view message) { return quenzo::core::json::DumpBody(Value{{"error", message}}); }

template <class T>
std::string Done(const quenzo::core::Result<T>& r, std::string_view key = {}) {
  if (!r) {
    return Error(r.error().Message());
  }
  Value v{{"success", true}};
  if constexpr (!std::is_void_v<T>) {
    v[std::string(key)] = *r;
  }
  return quenzo::core::json::DumpBody(v);
}

template <class T>
quenzo::core::Result<T> Decode(const std::string& text) {
  return quenzo::core::json::Decode<T>(text);
}

std::string Call(routing::RoutingManager& m, const std::vector<std::string>& a) {
  auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
  const std::string& op = a.at(0);
  if (op == "save-route") {
    auto r = Decode<routing::RouteItem>(arg(1));
    return r ? Done(m.SaveRoute(*r), "id") : Error(r.error().Message());
  }
  if (op == "delete-route") {
    return Done(m.DeleteRoute(arg(1)));
  }
  if (op == "set-route-state") {
    return Done(m.SetRouteState(arg(1), arg(2) == "1"));
  }
  if (op == "list-routes") {
    return m.SnapshotRoutes().ToJSON();
  }
  if (op == "rename") {
    m.RenameInterface(arg(1), arg(2));
    return Done(quenzo::core::Result<void>{});
  }
  if (op == "save-rule") {
    auto r = Decode<routing::PolicyRuleItem>(arg(1));
    return r ? Done(m.SavePolicyRule(*r), "id") : Error(r.error().Message());
  }
  if (op == "delete-rule") {
    return Done(m.DeletePolicyRule(arg(1)));
  }
  if (op == "list-rules") {
    return quenzo::core::json::EncodeBody(m.ListPolicyRules());
  }
  if (op == "save-table") {
    auto t = Decode<routing::RoutingTableItem>(arg(1));
    return t ? Done(m.SaveTable(*t)) : Error(t.error().Message());
  }
  if (op == "list-tables") {
    return quenzo::core::json::EncodeBody(m.ListTables());
  }
  return Error("unknown operation " + op);
}

}  // namespace

int main(int argc, char** argv) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("routing_lab_tool: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  if ((argc != 3 && argc != 5) || std::string_view(argv[1]) != "serve") {
    std::fputs("usage: routing_lab_tool serve PORT [HEALTH_MS SYNC_MS]\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  routing::RoutingOptions options;
  if (argc == 5) {
    options.health_period = std::chrono::milliseconds(std::atoi(argv[3]));
    options.sync_period = std::chrono::milliseconds(std::atoi(argv[4]));
    if (options.health_period.count() <= 0 || options.sync_period.count() <= 0) {
      std::fputs("routing_lab_tool: the periods are milliseconds above 0\n", stderr);
      return 2;
    }
  }

  // SIGTERM is taken by a thread of its own: the manager's threads keep it blocked.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  routing::RoutingManager manager(quenzo::host::DefaultRunner(), quenzo::host::DefaultNetlink(),
                                  quenzo::host::DefaultKernelRoutes(), options);
  manager.ApplyAll();
  manager.Start();

  httplib::Server server;
  server.Post("/call", [&](const httplib::Request& req, httplib::Response& res) {
    auto args = quenzo::core::json::Decode<std::vector<std::string>>(req.body);
    if (!args || args->empty()) {
      res.set_content(Error("body must be a JSON array [\"OP\", ...]"), "application/json");
      return;
    }
    res.set_content(Call(manager, *args), "application/json");
  });
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&term, &sig);
    server.stop();
  });
  const bool ok = server.listen("127.0.0.1", port);
  if (waiter.joinable()) {
    if (!ok) {
      pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
  }
  manager.Stop();
  return ok ? 0 : 1;
}
