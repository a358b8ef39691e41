/*
 * Gives the command shell its bridge and bridge port menus on top of a BridgeManager.
 * AddShellCommands registers both menus and the suppliers of names for their parameters; the
 * handlers it installs call the small functions above it. Those turn the typed word into an id
 * where an existing record is meant, call the manager and answer with a table, a green line or an
 * error line. No state is kept here: each command asks the manager for its current lists.
 */
#include "bridge/shell_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_manager.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"

namespace quenzo::bridge {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The supplier is found by this text, so it must match the name registered in AddShellCommands.
const cli::Values kBridgeNames{.supplier = "bridges"};

// The id of the bridge a word names: a bridge with that id, else the first
// in listing order with that name, else the word itself (so that the manager
// answers "bridge not found").
std::string BridgeIdOf(BridgeManager& bridges, const std::string& word) {
  auto list = bridges.ListBridges();
  // Ids are searched through the whole list before names, so an id wins even over an earlier
  // bridge whose name is the same text: for "b2", a bridge with id "b2" is chosen before one
  // merely named "b2".
  for (const auto& b : list) {
    if (b.id == word) {
      return b.id;
    }
  }
  for (const auto& b : list) {
    if (b.name == word) {
      return b.id;
    }
  }
  return word;
}

// The id of the port a word names: a port with that id, else the port of
// that interface (an interface is in one bridge at most, so it names one
// port), else the word itself.
std::string PortIdOf(BridgeManager& bridges, const std::string& word) {
  auto list = bridges.ListPorts();
  for (const auto& p : list) {
    if (p.id == word) {
      return p.id;
    }
  }
  // A second pass for the same reason as in BridgeIdOf: a matching id anywhere in the list goes
  // first.
  for (const auto& p : list) {
    if (p.interface == word) {
      return p.id;
    }
  }
  return word;
}

std::string BridgeTable(BridgeManager& bridges) {
  cli::TableWriter t({"FLAGS", "NAME", "MTU", "MAC-ADDRESS", "RUNNING", "PORTS"});
  for (const auto& b : bridges.ListBridges()) {
    // The flag tells only whether the bridge is disabled; "R" also stands beside a bridge that is
    // not running, which the RUNNING column shows.
    t.AddRow({b.disabled ? "X" : "R", Printable(b.name), core::Sprintf("%d", b.mtu), Printable(b.mac_address),
              b.running ? "true" : "false", core::Sprintf("%d", b.ports_count)});
  }
  return t.Render();
}

CommandOutput AddBridge(BridgeManager& bridges, const Args& args) {
  auto name = args.NonEmpty("name");
  if (!name) {
    return {RedLine("Usage: /interface bridge add name=<name>")};
  }
  // Only the name is set; every other member reaches SaveBridge with its default from the struct,
  // such as mtu 0.
  BridgeInstance b;
  b.name = *name;
  if (auto r = bridges.SaveBridge(b); !r) {
    return {ErrorLine("Error adding bridge: ", r.error())};
  }
  return {GreenLine(core::Sprintf("Bridge %s added.", Printable(*name)))};
}

CommandOutput RemoveBridge(BridgeManager& bridges, const std::string& word) {
  if (auto r = bridges.DeleteBridge(BridgeIdOf(bridges, word)); !r) {
    return {ErrorLine("Error deleting bridge: ", r.error())};
  }
  // The answer repeats the word as typed, so removing by id names the id and not the bridge's
  // name.
  return {GreenLine(core::Sprintf("Bridge %s removed.", Printable(word)))};
}

CommandOutput SetBridgeState(BridgeManager& bridges, const std::string& word, bool enabled) {
  // The shell speaks of enabled, the manager of disabled, hence the negation.
  if (auto r = bridges.SetBridgeState(BridgeIdOf(bridges, word), !enabled); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf(enabled ? "Bridge %s enabled." : "Bridge %s disabled.", Printable(word)))};
}

std::string PortTable(BridgeManager& bridges) {
  cli::TableWriter t({"FLAGS", "INTERFACE", "BRIDGE", "STATUS", "PVID"});
  for (const auto& p : bridges.ListPorts()) {
    t.AddRow({p.disabled ? "X" : "H", Printable(p.interface), Printable(p.bridge), Printable(p.status),
              core::Sprintf("%d", p.pvid)});
  }
  return t.Render();
}

CommandOutput AddPort(BridgeManager& bridges, const Args& args) {
  auto br = args.NonEmpty("bridge");
  auto iface = args.NonEmpty("interface");
  if (!br || !iface) {
    return {RedLine("Usage: /interface bridge port add bridge=<bridge> interface=<iface>")};
  }
  // As with a new bridge, members not named in the command go to SavePort with their defaults,
  // such as pvid 0.
  BridgePort p;
  p.bridge = *br;
  p.interface = *iface;
  if (auto r = bridges.SavePort(p); !r) {
    return {ErrorLine("Error adding bridge port: ", r.error())};
  }
  return {GreenLine(core::Sprintf("Port %s attached to bridge %s.", Printable(*iface), Printable(*br)))};
}

CommandOutput RemovePort(BridgeManager& bridges, const std::string& word) {
  if (auto r = bridges.DeletePort(PortIdOf(bridges, word)); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf("Bridge port %s removed.", Printable(word)))};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, BridgeManager& bridges) {
  // The handlers keep this pointer after the function has returned, so the manager must live as
  // long as the executor can run them.
  BridgeManager* m = &bridges;
  auto& table = executor.table();
  std::vector<cli::Verb> verbs = {
      {.word = {.word = "add", .params = {{"name"}}},
       .run = [m](const CommandRequest&, const Args& args) { return AddBridge(*m, args); }},
  };
  // The remove and state verbs come ready-made from RecordStateVerbs and follow "add" in the list;
  // they are moved out of a temporary that lives until the loop ends.
  for (cli::Verb& v : cli::RecordStateVerbs(
           "/interface bridge", "<id|name>", kBridgeNames,
           [m](const std::string&word) { return RemoveBridge(*m, word); },
           [m](const std::string&word, bool enabled) { return SetBridgeState(*m, word, enabled); })) {
    verbs.push_back(std::move(v));
  }
  table.Add(cli::MenuRow({{"interface"}, {"bridge"}},
                         {
                             .print = [m](const CommandRequest&) { return CommandOutput{BridgeTable(*m)}; },
                             .verbs = std::move(verbs),
                             .usage = "Usage: /interface bridge [print|add|remove|enable|disable|port]",
                             .access = cli::Access::kNotRead,
                             .denied = "Permission denied: viewer role cannot modify bridge",
                             .help = {{.order = 1020,
                                       .level = 2,
                                       .path = "/interface bridge",
                                       .description = "L2 Bridge and ports (print, add, remove, port)"}},
                         }));
  // Ports have no enable or disable: the state handler is null and only the first verb
  // RecordStateVerbs returns is used. This relies on that verb being the removal, so a change of
  // order there would change this menu.
  table.Add(cli::MenuRow(
      {{"interface"}, {"bridge"}, {"port"}},
      {
          .print = [m](const CommandRequest&) { return CommandOutput{PortTable(*m)}; },
          .verbs =
              {
                  {.word = {.word = "add",
                            .params = {{"bridge", kBridgeNames}, {"interface", {.supplier = "interfaces"}}}},
                   .run = [m](const CommandRequest&, const Args& args) { return AddPort(*m, args); }},
                  std::move(cli::RecordStateVerbs(
                                "/interface bridge port", "<interface>", {.supplier = "bridge-ports"},
                                [m](const std::string& word) { return RemovePort(*m, word); }, nullptr)
                                .front()),
              },
          .usage = "Usage: /interface bridge port [print|add|remove]",
          .access = cli::Access::kNotRead,
          .denied = "Permission denied: viewer role cannot modify bridge ports",
      }));
  // The list is read at each call, so a bridge added a moment ago is offered at once.
  executor.SetSupplier("bridges", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& b : m->ListBridges()) {
      out.push_back(std::move(b.name));
    }
    return out;
  });
  // Offers interface names, not port ids; PortIdOf turns the chosen one back into an id.
  executor.SetSupplier("bridge-ports", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& p : m->ListPorts()) {
      out.push_back(std::move(p.interface));
    }
    return out;
  });
}

}  // namespace quenzo::bridge
