/*
 * Builds the /ip route menu of the command shell on top of a RoutingManager, which does all
 * reading and changing of routes, rules and tables. AddShellCommands registers the menu row, its
 * verbs and two word suppliers; later each typed command runs a lambda that calls one of the
 * helpers here. The views render a table afresh from the manager's lists, and the changing verbs
 * pass the manager's error on or answer with a green line. Nothing is cached here, so the manager
 * has to outlive the executor that holds these lambdas.
 */
#include "routing/shell_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "routing/routing_manager.h"

namespace quenzo::routing {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The supplier is found by this name, so it must match the "routes" supplier that AddShellCommands
// sets.
const cli::Values kRouteIds{.supplier = "routes"};

// The id the verbs take: a route of that id, else the one stored route
// whose destination is the word (the table shows destinations; a
// destination that several stored routes share names none of them), else
// the word itself, so that the manager answers "route not found".
std::string RouteIdOf(RoutingManager& routing, const std::string& word) {
  const auto routes = routing.ListRoutes();
  std::string found;
  int matches = 0;
  for (const auto& r : routes) {
    // An id match wins at once, even when earlier rows already matched the word as a destination.
    if (r.id == word) {
      return r.id;
    }
    // Only static routes are matched by destination; a dynamic one can be named by its id alone.
    if (r.is_static && r.dst_address == word) {
      found = r.id;
      ++matches;
    }
  }
  return matches == 1 ? found : word;
}

std::string RouteTable(RoutingManager& routing) {
  cli::TableWriter t({"FLAGS", "DST-ADDRESS", "GATEWAY", "DISTANCE", "TABLE", "STATUS", "ID"});
  for (const auto& r : routing.ListRoutes()) {
    // Two letters, state then origin: a disabled static route shows "XS", an active dynamic one
    // "AD".
    std::string flags = r.disabled ? "X" : "A";
    flags += r.is_static ? "S" : "D";
    t.AddRow({flags, Printable(r.dst_address), Printable(r.gateway), core::Sprintf("%d", r.distance),
              Printable(r.routing_table), r.disabled ? "disabled" : "active", Printable(r.id)});
  }
  return t.Render();
}

std::string RuleTable(RoutingManager& routing) {
  cli::TableWriter t({"#", "SRC", "DST", "TABLE", "PRIORITY"});
  int n = 0;
  for (const auto& r : routing.ListPolicyRules()) {
    // The number is just the row's place in this listing, counted from 0; it shifts when rules
    // come or go and no verb here takes it.
    t.AddRow({core::Sprintf("%d", n++), Printable(r.src_address), Printable(r.dst_address), Printable(r.table),
              core::Sprintf("%d", r.priority)});
  }
  return t.Render();
}

std::string TablesTable(RoutingManager& routing) {
  cli::TableWriter t({"#", "NAME", "TABLE-ID", "COMMENT"});
  int n = 0;
  for (const auto& r : routing.ListTables()) {
    t.AddRow({core::Sprintf("%d", n++), Printable(r.name), core::Sprintf("%d", r.table_id), Printable(r.comment)});
  }
  return t.Render();
}

CommandOutput AddRoute(RoutingManager& routing, const Args& args) {
  // An empty dst-address counts as not given, so the short key dst is then tried.
  const std::string dst = args.NonEmpty("dst-address").value_or(args.Get("dst"));
  const std::string gateway = args.Get("gateway");
  if (dst.empty() || gateway.empty()) {
    return {RedLine("Usage: /ip route add dst-address=<cidr> gateway=<ip> [distance=1] [routing-table=main]")};
  }
  // The distance is forgiving: "abc", "0" and a missing value all become 1, while "5" stays 5.
  // Upper limits are left to the manager.
  auto distance = cli::ParseInt(args.Get("distance"));
  RouteItem r;
  r.dst_address = dst;
  r.gateway = gateway;
  r.distance = distance && *distance >= 1 ? *distance : 1;
  r.routing_table = args.NonEmpty("routing-table").value_or("main");
  r.is_static = true;
  // The record is moved into the manager, so the success line below is built from dst and gateway,
  // not from r.
  if (auto saved = routing.SaveRoute(std::move(r)); !saved) {
    return {ErrorLine("Error adding route: ", saved.error())};
  }
  return {GreenLine(core::Sprintf("Route to %s via %s added.", Printable(dst), Printable(gateway)))};
}

CommandOutput RemoveRoute(RoutingManager& routing, const std::string& word) {
  if (auto done = routing.DeleteRoute(RouteIdOf(routing, word)); !done) {
    return {ErrorLine("Error removing route: ", done.error())};
  }
  // The answer repeats the word as typed, which may be a destination and not the id that was
  // removed.
  return {GreenLine(core::Sprintf("Route %s removed.", Printable(word)))};
}

CommandOutput SetRouteState(RoutingManager& routing, const std::string& word, bool enabled) {
  // The flag is turned round here: the verbs speak of enabled, the manager's call takes disabled.
  if (auto done = routing.SetRouteState(RouteIdOf(routing, word), !enabled); !done) {
    return {ErrorLine("Error: ", done.error())};
  }
  return {GreenLine(core::Sprintf(enabled ? "Route %s enabled." : "Route %s disabled.", Printable(word)))};
}

}  // namespace

// The lambdas capture a pointer to routing, which must therefore stay valid as long as the
// executor can run a command or ask a supplier.
void AddShellCommands(cli::Executor& executor, RoutingManager& routing) {
  RoutingManager* m = &routing;
  std::vector<cli::Verb> verbs = {
      cli::ViewVerb("/ip route", {.word = "rule"}, [m](const CommandRequest&) { return CommandOutput{RuleTable(*m)}; }),
      cli::ViewVerb("/ip route", {.word = "table"},
                    [m](const CommandRequest&) { return CommandOutput{TablesTable(*m)}; }),
      {.word = {.word = "add",
                .params = {{.key = "dst-address", .aliases = {"dst"}},
                           {"gateway"},
                           {"distance"},
                           {"routing-table", {.supplier = "routing-tables"}}}},
       .run = [m](const CommandRequest&, const Args& args) { return AddRoute(*m, args); }},
  };
  // The shared record verbs bring their own word handling; this menu supplies just the two
  // actions, removal and the state change, which both resolve the word through RouteIdOf.
  for (cli::Verb& v : cli::RecordStateVerbs(
           "/ip route", "<id>", kRouteIds, [m](const std::string&word) { return RemoveRoute(*m, word); },
           [m](const std::string&word, bool enabled) { return SetRouteState(*m, word, enabled); })) {
    verbs.push_back(std::move(v));
  }
  // The verbs are moved into the row, so every verb has to be in the vector before this point.
  executor.table().Add(cli::MenuRow({{"ip"}, {"route"}},
                                    {
                                        .print = [m](const CommandRequest&) { return CommandOutput{RouteTable(*m)}; },
                                        .verbs = std::move(verbs),
                                        .usage = "Usage: /ip route [print|add|remove|enable|disable|rule|table]",
                                        .access = cli::Access::kNotRead,
                                        .denied = "Permission denied: viewer role cannot modify routes",
                                        .help = {{.order = 2020,
                                                  .level = 2,
                                                  .path = "/ip route",
                                                  .description = "Static routes & tables (print, add, remove, rule)"}},
                                    }));
  // Offers the ids of static routes only. A dynamic route's id is left out here, although
  // RouteIdOf still accepts it when typed.
  executor.SetSupplier("routes", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& r : m->ListRoutes()) {
      if (r.is_static) {
        out.push_back(std::move(r.id));
      }
    }
    return out;
  });
  // Serves the routing-table parameter of add, which refers to it by this name.
  executor.SetSupplier("routing-tables", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& t : m->ListTables()) {
      out.push_back(std::move(t.name));
    }
    return out;
  });
}

}  // namespace quenzo::routing
