/*
 * Adds the /interface vrrp menu to the command shell and turns its verbs into calls of the VRRP
 * manager. Add builds a new instance from the arguments; remove, enable and disable first resolve
 * the typed word to an id through InstanceIdOf. A manager error becomes an error line, a success a
 * green one. The callbacks keep a pointer to the manager, so it must outlive the executor's use of
 * them.
 */
#include "vrrp/shell_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The supplier's name must match the one registered with SetSupplier in AddShellCommands.
const cli::Values kInstanceNames{.supplier = "vrrp-instances"};

// The id the verbs take: an instance of that id, else the first one of that
// name (the name the table shows), else the word itself.
std::string InstanceIdOf(Manager& vrrp, const std::string& word) {
  const auto list = vrrp.List();
  // Ids are searched through the whole list before any name, so an instance named like another
  // one's id cannot take its place.
  for (const auto& i : list) {
    if (i.id == word) {
      return i.id;
    }
  }
  for (const auto& i : list) {
    if (i.name == word) {
      return i.id;
    }
  }
  // An unknown word goes on unchanged, and the manager's "not found" error then quotes what was
  // typed.
  return word;
}

std::string InstanceTable(Manager& vrrp) {
  cli::TableWriter t({"FLAGS", "NAME", "INTERFACE", "VRID", "PRIORITY", "STATE", "VIP"});
  // List works out the states anew on each call, which includes a systemctl query.
  for (const auto& i : vrrp.List()) {
    std::string vips;
    for (const auto& v : i.virtual_ips) {
      vips += (vips.empty() ? "" : ",") + Printable(v);
    }
    // The flag shows only the stored switch: an enabled instance in FAULT still has "R", and its
    // role is in the STATE column.
    t.AddRow({i.disabled ? "X" : "R", Printable(i.name), Printable(i.interface), core::Sprintf("%d", i.vrid),
              core::Sprintf("%d", i.priority), Printable(i.state), vips});
  }
  return t.Render();
}

CommandOutput AddInstance(Manager& vrrp, const Args& args) {
  auto vrid = cli::ParseInt(args.Get("vrid"));
  // The range is checked on the parsed value before the cast to int further down.
  if (!vrid || *vrid < 1 || *vrid > 255) {
    return {RedLine("Invalid vrid (1-255)")};
  }
  auto priority = cli::ParseInt(args.Get("priority"));
  // A priority that is missing, unreadable or outside 1-254 becomes 100 without an error:
  // priority=200 stays 200, priority=255 gives 100.
  const int prio = priority && *priority >= 1 && *priority <= 254 ? static_cast<int>(*priority) : 100;
  const std::string vip = args.NonEmpty("vip").value_or(args.Get("virtual-ip"));
  auto name = args.NonEmpty("name");
  auto iface = args.NonEmpty("interface");
  if (!name || !iface || vip.empty()) {
    return {RedLine("Usage: /interface vrrp add name=<name> interface=<iface> vrid=<id> vip=<ip/cidr> [priority=100]")};
  }
  VRRPInstance inst;
  inst.name = *name;
  inst.interface = *iface;
  inst.vrid = static_cast<int>(*vrid);
  inst.priority = prio;
  inst.virtual_ips = {vip};
  // The id stays empty, so Normalize derives it from the name: "wan" is stored as "vrrp-wan".
  // Adding "wan" again therefore replaces that instance instead of making a second one. Interval
  // and version are left at 0 for the same defaults step.
  if (auto saved = vrrp.Save(std::move(inst)); !saved) {
    return {ErrorLine("Error adding VRRP: ", saved.error())};
  }
  return {GreenLine(core::Sprintf("VRRP instance %s added.", Printable(*name)))};
}

CommandOutput RemoveInstance(Manager& vrrp, const std::string& word) {
  if (auto r = vrrp.Delete(InstanceIdOf(vrrp, word)); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf("VRRP instance %s removed.", Printable(word)))};
}

CommandOutput SetState(Manager& vrrp, const std::string& word, bool enabled) {
  // ToggleState takes the disabled flag, the opposite of enabled.
  if (auto r = vrrp.ToggleState(InstanceIdOf(vrrp, word), !enabled); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {
      GreenLine(core::Sprintf(enabled ? "VRRP instance %s enabled." : "VRRP instance %s disabled.", Printable(word)))};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& vrrp) {
  Manager* m = &vrrp;
  std::vector<cli::Verb> verbs = {
      {.word =
           {.word = "add",
            .params =
                {{"name"}, {"interface", {.supplier = "interfaces"}}, {"vrid"}, {"vip"}, {"virtual-ip"}, {"priority"}}},
       .run = [m](const CommandRequest&, const Args& args) { return AddInstance(*m, args); }},
  };
  // The remaining verbs come from the shared builder; they take one instance word, completed from
  // kInstanceNames.
  for (cli::Verb& v : cli::RecordStateVerbs(
           "/interface vrrp", "<id>", kInstanceNames, [m](const std::string&word) { return RemoveInstance(*m, word); },
           [m](const std::string&word, bool enabled) { return SetState(*m, word, enabled); })) {
    verbs.push_back(std::move(v));
  }
  executor.table().Add(
      cli::MenuRow({{"interface"}, {"vrrp"}},
                   {
                       .print = [m](const CommandRequest&) { return CommandOutput{InstanceTable(*m)}; },
                       .verbs = std::move(verbs),
                       .usage = "Usage: /interface vrrp [print|add|remove|enable|disable]",
                       .access = cli::Access::kNotRead,
                       .denied = "Permission denied: viewer role cannot modify VRRP",
                       .help = {{.order = 1050,
                                 .level = 2,
                                 .path = "/interface vrrp",
                                 .description = "Virtual Router Redundancy Protocol (print, add, remove)"}},
                   }));
  executor.SetSupplier("vrrp-instances", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    // Completion offers names, not ids, which InstanceIdOf accepts as well. The list is a
    // temporary of this loop, so its strings can be moved out.
    for (auto& i : m->List()) {
      out.push_back(std::move(i.name));
    }
    return out;
  });
}

}  // namespace quenzo::vrrp
