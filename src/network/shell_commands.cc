/*
 * Builds the shell rows for links, VLANs and IP addresses and adds them to the executor's command
 * table. A handler checks its words first and returns one red line at the first problem, so
 * nothing is asked of the Manager or InterfaceOps until the arguments hold. Listings, MTU, link
 * state and VLANs go to the Manager, address changes to InterfaceOps, and their errors come back
 * as the command's output. Names and addresses taken from the user or the system pass through
 * Printable before they are shown. AddShellCommands ties it together and also registers the
 * suppliers that the word lists refer to by name.
 */
#include "network/shell_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "network/interfaces.h"
#include "ops/interfaces.h"

namespace quenzo::network {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The supplier is found by its text: this must stay the same as the name AddShellCommands passes
// to SetSupplier, as must "vlans" in VLANMenu.
const cli::Values kInterfaces{.supplier = "interfaces"};

// Gives one row per link. When the listing fails, the error line is returned in place of the
// table, so a caller gets text to show either way and cannot tell the two apart by type.
std::string InterfaceTable(Manager& net) {
  auto list = net.ListInterfaces();
  if (!list) {
    return ErrorLine("Error listing interfaces: ", list.error());
  }
  cli::TableWriter t({"FLAGS", "NAME", "TYPE", "STATE", "MTU", "MAC ADDRESS", "IP ADDRESSES"});
  for (const auto& i : *list) {
    std::string addresses;
    for (const auto* family : {&i.ipv4, &i.ipv6}) {
      for (const auto& a : *family) {
        // The separator goes before every address but the first, counted over both families, so
        // IPv4 addresses run on into IPv6 ones. A link without addresses leaves the text empty,
        // which the row shows as "-".
        if (!addresses.empty()) {
          addresses += ", ";
        }
        addresses += Printable(a);
      }
    }
    // The state is compared without regard to case. R stands for "UP" alone; every other state,
    // "UNKNOWN" included, gets X.
    t.AddRow({core::EqualFoldASCII(i.state, "UP") ? "R" : "X", Printable(i.name), Printable(i.type),
              cli::StateCell(i.state), core::Sprintf("%d", i.mtu), Printable(i.mac),
              addresses.empty() ? "-" : addresses});
  }
  return t.Render();
}

// Takes the raw words, not parsed arguments: words[0] is the verb, words[1] the link, and the rest
// are key=value pairs. The word count is checked before Refused, so a command that is too short
// gets its usage line even where a complete one would be refused.
CommandOutput SetMTU(Manager& net, const CommandRequest& req) {
  if (req.words.size() < 2) {
    return {RedLine("Usage: /interface set <name> mtu=<val>")};
  }
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  const std::string& name = req.words[1];
  // The count check above makes subspan(2) valid. With exactly two words it is empty, and the
  // missing mtu then leads to the usage line.
  const Args args = cli::ParseArgs(req.words.subspan(2));
  if (!args.Has("mtu")) {
    return {RedLine("Usage: /interface set <name> mtu=<val>")};
  }
  auto mtu = cli::ParseInt(args.Get("mtu"));
  // Both ends are accepted: 68 and 9000 pass, 67 and 9001 do not. A text that is no number fails
  // the first test before the value is read, and the range makes the cast to int below lossless.
  if (!mtu || *mtu < 68 || *mtu > 9000) {
    return {RedLine("Invalid MTU value (68-9000)")};
  }
  if (auto r = net.SetInterfaceMTU(name, static_cast<int>(*mtu)); !r) {
    return {ErrorLine("Error setting MTU: ", r.error())};
  }
  return {GreenLine(core::Sprintf("Interface %s MTU updated to %d.", Printable(name), *mtu))};
}

// Serves both enable and disable: up chooses the usage line, the state asked for and the success
// text. The checks run in the same order as in SetMTU, and whether the link exists is left to the
// Manager, whose error is printed.
CommandOutput SetState(Manager& net, const CommandRequest& req, bool up) {
  if (req.words.size() < 2) {
    return {RedLine(up ? "Usage: /interface enable <name>" : "Usage: /interface disable <name>")};
  }
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  const std::string& name = req.words[1];
  if (auto r = net.SetInterfaceState(name, up); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf(up ? "Interface %s enabled successfully." : "Interface %s disabled successfully.",
                                  Printable(name)))};
}

// One printing function, copied into two places, answers both the bare menu and the print verb, so
// the two cannot drift apart. The set, enable and disable handlers work on the request's words and
// call Refused themselves; a verb added in this style has to do the same.
cli::Menu InterfaceMenu(Manager* net) {
  auto table = [net](const CommandRequest&) { return CommandOutput{InterfaceTable(*net)}; };
  return {
      .print = table,
      // Here the print words are taken in any case, as every word of this menu.
      .print_verb = false,
      .verbs =
          {
              {.word = {.word = "print", .aliases = {"pr", "list", "show"}},
               .run = [table](const CommandRequest& req, const Args&) { return table(req); },
               .open = true},
              {.word = {.word = "set", .params = {{"mtu"}}, .values = kInterfaces},
               .run = [net](const CommandRequest& req, const Args&) { return SetMTU(*net, req); },
               .open = true},
              {.word = {.word = "enable", .values = kInterfaces},
               .run = [net](const CommandRequest& req, const Args&) { return SetState(*net, req, true); },
               .open = true},
              {.word = {.word = "disable", .values = kInterfaces},
               .run = [net](const CommandRequest& req, const Args&) { return SetState(*net, req, false); },
               .open = true},
          },
      .unknown =
          [](std::string_view word) {
            return CommandOutput{RedLine("Unknown interface subcommand: " + Printable(word))};
          },
      .access = cli::Access::kNotRead,
      .denied = "Permission denied: viewer role cannot modify interfaces",
      .check_after_lookup = true,
      .help = {{.order = 1000,
                .path = "/interface",
                .description = "Network interface manager (print, enable, disable, set)"}},
  };
}

// Checks the id, then the parent, and reports only the first problem. The name is optional, so it
// has no error of its own.
CommandOutput AddVLAN(Manager& net, const Args& args) {
  // The spelling "vlan-id" wins; "vlan_id" is read only when the first is absent or empty.
  std::string id_text = args.NonEmpty("vlan-id").value_or(args.Get("vlan_id"));
  auto id = cli::ParseInt(id_text);
  // 802.1Q has a 12-bit id and reserves 0 and 4095, which leaves 1 to 4094. The check also makes
  // the cast to int below lossless.
  if (!id || *id < 1 || *id > 4094) {
    return {RedLine("Invalid vlan-id (1-4094)")};
  }
  auto parent = args.NonEmpty("interface");
  if (!parent) {
    return {RedLine("Missing parent interface (interface=...)")};
  }
  CreateVLANRequest create;
  create.parent_name = *parent;
  create.vlan_id = static_cast<int>(*id);
  // Without a name the VLAN is called after its parent and id: interface=eth0 vlan-id=20 gives
  // "eth0.20". The success line prints this name, so the user learns what was chosen.
  create.name = args.NonEmpty("name").value_or(core::Sprintf("%s.%d", *parent, *id));
  create.auto_up = true;
  if (auto r = net.CreateVLAN(create); !r) {
    return {ErrorLine("Error creating VLAN: ", r.error())};
  }
  return {GreenLine(core::Sprintf("VLAN interface %s created.", Printable(create.name)))};
}

// Called with the name alone by the verb that RecordStateVerbs makes in VLANMenu. The name is
// passed on as given, and a refusal by DeleteVLAN becomes the error line.
CommandOutput RemoveVLAN(Manager& net, const std::string& name) {
  if (auto r = net.DeleteVLAN(name); !r) {
    return {ErrorLine("Error deleting VLAN: ", r.error())};
  }
  return {GreenLine(core::Sprintf("VLAN %s removed.", Printable(name)))};
}

// The "#" column counts from 0 in the order of this one listing. It is no lasting id: it can shift
// when a VLAN goes, and removal takes the name instead.
std::string VLANTable(Manager& net) {
  auto list = net.ListVLANs();
  if (!list) {
    return ErrorLine("Error: ", list.error());
  }
  cli::TableWriter t({"#", "NAME", "VLAN-ID", "INTERFACE", "MTU", "STATE"});
  int n = 0;
  for (const auto& v : *list) {
    t.AddRow({core::Sprintf("%d", n++), Printable(v.name), core::Sprintf("%d", v.vlan_id), Printable(v.parent_name),
              core::Sprintf("%d", v.mtu), cli::StateCell(v.state)});
  }
  return t.Render();
}

// The verbs are gathered before the menu is made because they have two sources: add is written out
// here, while RecordStateVerbs supplies the removal. These handlers work from parsed arguments or
// a name and, unlike those of InterfaceMenu, do not call Refused.
cli::Menu VLANMenu(Manager* net) {
  std::vector<cli::Verb> verbs = {
      {.word = {.word = "add",
                .params = {{"name"}, {.key = "vlan-id", .aliases = {"vlan_id"}}, {"interface", kInterfaces}}},
       .run = [net](const CommandRequest&, const Args& args) { return AddVLAN(*net, args); }},
  };
  // VLANs are removed, never switched.
  for (cli::Verb& v : cli::RecordStateVerbs(
           "/interface vlan", "<name>", {.supplier = "vlans"},
           [net](const std::string& name) { return RemoveVLAN(*net, name); }, nullptr)) {
    verbs.push_back(std::move(v));
  }
  return {
      .print = [net](const CommandRequest&) { return CommandOutput{VLANTable(*net)}; },
      .verbs = std::move(verbs),
      .usage = "Usage: /interface vlan [print|add|remove]",
      .access = cli::Access::kNotRead,
      .denied = "Permission denied: viewer role cannot modify VLANs",
      .help = {{.order = 1010,
                .level = 2,
                .path = "/interface vlan",
                .description = "VLAN virtual interfaces (print, add, remove)"}},
  };
}

// "192.0.2.0" for 192.0.2.17/24; "-" for a text that is no address with prefix.
std::string NetworkOf(std::string_view cidr) {
  auto prefix = core::ParseCIDR(cidr);
  return prefix ? prefix->Network().ToString() : std::string("-");
}

// Gives one row per address, not per link, so a link without addresses does not appear. The number
// runs on across families and links: if the first link has two IPv4 addresses and one IPv6, they
// take 0 to 2 and the next link starts at 3.
std::string AddressTable(Manager& net) {
  auto list = net.ListInterfaces();
  if (!list) {
    return ErrorLine("Error listing IP addresses: ", list.error());
  }
  cli::TableWriter t({"#", "ADDRESS", "NETWORK", "INTERFACE", "STATUS"});
  int n = 0;
  for (const auto& i : *list) {
    for (const auto* family : {&i.ipv4, &i.ipv6}) {
      for (const auto& a : *family) {
        t.AddRow({core::Sprintf("%d", n++), Printable(a), NetworkOf(a), Printable(i.name), "enabled"});
      }
    }
  }
  return t.Render();
}

// Serves both add and remove, with add choosing the call and the texts. Both values must be
// present and not empty, or the usage line is the answer. The form of the address is not checked
// here; an error from InterfaceOps is printed.
CommandOutput ChangeAddress(ops::InterfaceOps& ops, const Args& args, bool add) {
  auto address = args.NonEmpty("address");
  auto iface = args.NonEmpty("interface");
  if (!address || !iface) {
    return {RedLine(add ? "Usage: /ip address add address=<ip/mask> interface=<iface>"
                        : "Usage: /ip address remove address=<ip/mask> interface=<iface>")};
  }
  auto done = add ? ops.AddAddress(*iface, *address) : ops.DeleteAddress(*iface, *address);
  if (!done) {
    return {ErrorLine(add ? "Error adding IP address: " : "Error removing IP address: ", done.error())};
  }
  return {
      GreenLine(core::Sprintf(add ? "IP address %s added to interface %s." : "IP address %s removed from interface %s.",
                              Printable(*address), Printable(*iface)))};
}

// Printing reads from net while changes go to ops. Both verbs share one parameter list, since a
// removal names an address by the same two values as an addition.
cli::Menu AddressMenu(Manager* net, ops::InterfaceOps* ops) {
  const std::vector<cli::Param> params = {{"address"}, {"interface", kInterfaces}};
  return {
      .print = [net](const CommandRequest&) { return CommandOutput{AddressTable(*net)}; },
      .verbs =
          {
              {.word = {.word = "add", .params = params},
               .run = [ops](const CommandRequest&, const Args& args) { return ChangeAddress(*ops, args, true); }},
              {.word = cli::RemoveWord(params),
               .run = [ops](const CommandRequest&, const Args& args) { return ChangeAddress(*ops, args, false); }},
          },
      .usage = "Usage: /ip address [print|add|remove]",
      .access = cli::Access::kNotRead,
      .denied = "Permission denied: viewer role cannot modify IP addresses",
      .help = {{.order = 2010,
                .level = 2,
                .path = "/ip address",
                .description = "IP address assignments (print, add, remove)"}},
  };
}

}  // namespace

// The menus and suppliers keep plain pointers to interfaces and ops, so both objects must live for
// as long as the executor may run a command or ask for names.
void AddShellCommands(cli::Executor& executor, Manager& interfaces, ops::InterfaceOps& ops) {
  auto& table = executor.table();
  Manager* net = &interfaces;
  table.Add(cli::MenuRow({{"interface"}}, InterfaceMenu(net)));
  table.Add(cli::MenuRow({{"interface"}, {"vlan"}}, VLANMenu(net)));

  // Their areas replace these rows when the daemon has them.
  table.Add({.path = {{"interface"}, {"wireguard"}}, .unavailable = "WireGuard subsystem not available."});
  table.Add({.path = {{"interface"}, {"eoip"}}, .unavailable = "EoIP subsystem not available."});
  table.Add({.path = {{"interface"}, {"vrrp"}}, .unavailable = "VRRP subsystem not available."});
  table.Add({.path = {{"interface"}, {"pppoe-client"}}, .unavailable = "PPPoE subsystem not available."});

  table.Add(cli::MenuOfMenus(table, {{"ip"}},
                             "IP subsystem. Available: ", "Unknown IP command: ", {{.order = 2000, .path = "/ip"}}));
  table.Add(cli::MenuRow({{"ip"}, {"address", {"addr"}}}, AddressMenu(net, &ops)));

  // The outer call fixes which list is meant; the function it returns reads that list anew each
  // time it is asked, so new and removed links show up at once. A failed listing gives nullopt,
  // which stays distinct from an empty list of names.
  auto names = [net](bool vlans_only) {
    return [net, vlans_only]() -> std::optional<std::vector<std::string>> {
      auto list = vlans_only ? net->ListVLANs() : net->ListInterfaces();
      if (!list) {
        return std::nullopt;
      }
      std::vector<std::string> out;
      out.reserve(list->size());
      for (auto& i : *list) {
        out.push_back(std::move(i.name));
      }
      return out;
    };
  };
  executor.SetSupplier("interfaces", names(false), {"eth0", "eth1", "lo"});
  executor.SetSupplier("vlans", names(true));
}

}  // namespace quenzo::network
