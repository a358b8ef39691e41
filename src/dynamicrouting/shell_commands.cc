/*
 * Adds the /routing menus to the shell and turns the routing manager's records into the text they
 * print. AddShellCommands registers the top menu and then the bgp, ospf and filter rows, whose
 * handlers call the small printing functions above it. Those ask the Manager afresh on each run,
 * so nothing is cached between commands, and pass text taken from records through Printable before
 * it reaches the terminal. The handlers only read; none of them changes the configuration. Reading
 * BGP routes is the one listing that can be interrupted and that reports a failed read.
 */
#include "dynamicrouting/shell_commands.h"

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "dynamicrouting/check.h"
#include "dynamicrouting/manager.h"

namespace quenzo::dynamicrouting {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::Printable;
using cli::RedLine;

// The 64-bit parameter lets an unsigned 32-bit AS number widen without loss: 4200000000 stays
// positive, where a 32-bit signed integer could not hold it.
std::string Num(std::int64_t n) { return core::Sprintf("%d", n); }

CommandOutput BGPInstanceLines(Manager& m) {
  const BGPInstance b = m.GetBGPInstance();
  // The labels are right-aligned in 14 columns so that the colons line up: "enabled" gets 7
  // leading spaces, "router-id" 5. Hold time and redistribution are not part of this short view.
  return {core::Sprintf("%14s: %t\n%14s: %d\n%14s: %s\n", "enabled", b.enabled, "as", b.as, "router-id",
                        Printable(b.router_id))};
}

CommandOutput BGPPeers(Manager& m) {
  cli::TableWriter t({"FLAGS", "NAME", "REMOTE-AS", "REMOTE-ADDRESS", "STATUS", "UPTIME"});
  for (const auto& p : m.ListBGPPeers()) {
    // The flag follows disabled alone, so E means configured for use, not connected. An empty
    // state is shown as Active, the BGP state in which a session is still being sought, so a peer
    // without live data does not look established.
    t.AddRow({p.disabled ? "X" : "E", Printable(p.name), Num(p.remote_as), Printable(p.remote_address),
              p.state.empty() ? std::string("Active") : Printable(p.state), Printable(p.uptime)});
  }
  return {t.Render()};
}

CommandOutput BGPNetworks(Manager& m) {
  cli::TableWriter t({"NETWORK", "COMMENT"});
  for (const auto& n : m.ListBGPNetworks()) {
    t.AddRow({Printable(n.network), Printable(n.comment)});
  }
  return {t.Render()};
}

// A full table can be large: the routes are read as the routing daemon
// prints them, and Ctrl-C ends the read.
CommandOutput BGPRoutes(Manager& m, const std::stop_token& stop) {
  cli::TableWriter t({"PREFIX", "NEXT-HOP", "PATH", "METRIC", "WEIGHT"});
  // Each route becomes a table row as it arrives, so rows gathered before a stop or failure are
  // still in t when it is rendered. Alternatives for one prefix give several rows with the same
  // PREFIX, and METRIC is the MED.
  auto read = m.ForEachBGPRoute(
      [&t](BGPRoute&& r) {
        t.AddRow({Printable(r.prefix), Printable(r.next_hop), Printable(r.path), Num(r.metric), Num(r.weight)});
      },
      stop);
  // A routing daemon that cannot be asked is said so: an empty table would
  // read as "no routes learnt". Routes read before a failure stay shown.
  if (!read && !stop.stop_requested()) {
    // The error follows the table: if two routes arrive and the read then fails, both rows are
    // printed, then the message.
    return {t.Render() + cli::ErrorLine("Error reading BGP routes: ", read.error())};
  }
  // Reached after a full read and also after Ctrl-C, which counts as the user's choice and not as
  // an error; the rows read so far are printed without a message.
  return {t.Render()};
}

CommandOutput OSPFInstances(Manager& m) {
  cli::TableWriter t({"NAME", "ROUTER-ID", "VERSION", "STATUS"});
  for (const auto& i : m.ListOSPFInstances()) {
    // STATUS reflects the disabled flag in the configuration, not whether OSPF is running.
    t.AddRow({Printable(i.name), Printable(i.router_id), Num(i.version), i.disabled ? "disabled" : "enabled"});
  }
  return {t.Render()};
}

CommandOutput OSPFAreas(Manager& m) {
  cli::TableWriter t({"NAME", "AREA-ID", "INSTANCE", "TYPE"});
  for (const auto& a : m.ListOSPFAreas()) {
    t.AddRow({Printable(a.name), Printable(a.area_id), Printable(a.instance), Printable(a.area_type)});
  }
  return {t.Render()};
}

CommandOutput OSPFInterfaces(Manager& m) {
  cli::TableWriter t({"INTERFACE", "AREA", "COST", "PRIORITY", "NETWORK-TYPE"});
  for (const auto& i : m.ListOSPFInterfaces()) {
    // TemplateInterfaces is used in place of the interfaces member because a template may name its
    // interface only in the older single-value key; reading the member directly would leave the
    // column blank for those.
    t.AddRow(
        {Printable(TemplateInterfaces(i)), Printable(i.area), Num(i.cost), Num(i.priority), Printable(i.network_type)});
  }
  return {t.Render()};
}

CommandOutput OSPFNeighbors(Manager& m) {
  cli::TableWriter t({"ROUTER-ID", "ADDRESS", "INTERFACE", "STATE", "PRIORITY"});
  for (const auto& n : m.GetOSPFNeighbors()) {
    t.AddRow(
        {Printable(n.neighbor_id), Printable(n.address), Printable(n.interface), Printable(n.state), Num(n.priority)});
  }
  return {t.Render()};
}

CommandOutput Filters(Manager& m) {
  cli::TableWriter t({"CHAIN", "RULE", "ACTION", "STATUS"});
  for (const auto& r : m.ListRoutingFilters()) {
    // A rule made of structured fields has blank rule text, so its RULE cell is empty and ACTION
    // is what describes it here.
    t.AddRow({Printable(r.chain), Printable(r.rule), Printable(r.action), r.disabled ? "disabled" : "enabled"});
  }
  return {t.Render()};
}

// A view verb: open to every role, taken alone or with print.
cli::Verb View(const std::string& path, std::string word, std::vector<std::string> aliases,
               std::function<CommandOutput(const CommandRequest&)> run) {
  return cli::ViewVerb(path, {.word = std::move(word), .aliases = std::move(aliases)}, std::move(run));
}

// "instance" is taken only as typed; in capitals it is the usage line.
cli::Verb Instance(const std::string& path, std::function<CommandOutput()> show, std::string usage) {
  // The closure outlives this call, so it takes show and usage by move; capturing the parameters
  // by reference would leave them dangling. words[0] keeps the case as typed: "instance" runs
  // show, "INSTANCE" prints the usage line.
  return View(path, "instance", {}, [show = std::move(show), usage = std::move(usage)](const CommandRequest& req) {
    return req.words[0] == "instance" ? show() : CommandOutput{RedLine(usage)};
  });
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& routing) {
  // The handlers copy this pointer and run long after this function has returned, so the Manager
  // must outlive the executor's use of the table.
  Manager* m = &routing;
  auto& table = executor.table();
  table.Add(cli::MenuOfMenus(table, {{"routing"}}, "Routing subsystem. Available: ", "Unknown routing protocol: ",
                             {{.order = 3000, .path = "/routing", .description = "Dynamic routing engine"}}));

  // One string serves both the row's usage and the answer to a capitalised "instance", so the two
  // cannot drift apart. A new verb has to be added to it by hand.
  const std::string bgp_usage = "Usage: /routing bgp [instance|peer|network|routes]";
  // Bare "/routing bgp" and "/routing bgp instance" print the same lines. The row is interruptible
  // for the sake of routes, the one verb that hands req.stop on to its read.
  table.Add(cli::MenuRow(
      {{"routing"}, {"bgp"}},
      {.print = [m](const CommandRequest&) { return BGPInstanceLines(*m); },
       .print_verb = false,
       .verbs =
           {Instance(
                "/routing bgp", [m] { return BGPInstanceLines(*m); }, bgp_usage),
            View("/routing bgp", "peer", {"peers", "connection"}, [m](const CommandRequest&) { return BGPPeers(*m); }),
            View("/routing bgp", "network", {"networks"}, [m](const CommandRequest&) { return BGPNetworks(*m); }),
            View("/routing bgp", "routes", {}, [m](const CommandRequest& req) { return BGPRoutes(*m, req.stop); })},
       .usage = bgp_usage,
       .access = cli::Access::kAny,
       .help = {{.order = 3010,
                 .level = 2,
                 .path = "/routing bgp",
                 .description = "BGP instance, peers, routes (instance, peer, routes)"}},
       .interruptible = true}));

  const std::string ospf_usage = "Usage: /routing ospf [instance|area|interface|neighbor]";
  // Laid out like the bgp row, with the instance table as the bare answer, but not marked
  // interruptible: none of these handlers takes a stop token.
  table.Add(cli::MenuRow(
      {{"routing"}, {"ospf"}},
      {.print = [m](const CommandRequest&) { return OSPFInstances(*m); },
       .print_verb = false,
       .verbs = {Instance(
                     "/routing ospf", [m] { return OSPFInstances(*m); }, ospf_usage),
                 View("/routing ospf", "area", {"areas"}, [m](const CommandRequest&) { return OSPFAreas(*m); }),
                 View("/routing ospf", "interface", {"interfaces"},
                      [m](const CommandRequest&) { return OSPFInterfaces(*m); }),
                 View("/routing ospf", "neighbor", {"neighbors"},
                      [m](const CommandRequest&) { return OSPFNeighbors(*m); })},
       .usage = ospf_usage,
       .access = cli::Access::kAny,
       .help = {{.order = 3020,
                 .level = 2,
                 .path = "/routing ospf",
                 .description = "OSPF areas, interfaces, neighbors (instance, area, neighbor)"}}}));

  // The words after filter are not read: every line prints the rules
  // (print, which the help names, is offered).
  table.Add(cli::MenuRow({{"routing"}, {"filter"}}, {.print = [m](const CommandRequest&) { return Filters(*m); },
                                                     .unknown = [m](std::string_view) { return Filters(*m); },
                                                     .access = cli::Access::kAny,
                                                     .help = {{.order = 3030,
                                                               .level = 2,
                                                               .path = "/routing filter",
                                                               .description = "Route filtering policies (print)"}}}));
}

}  // namespace quenzo::dynamicrouting
