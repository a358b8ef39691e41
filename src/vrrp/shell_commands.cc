#include "vrrp/shell_commands.h"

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

const cli::Values kInstanceNames{.supplier = "vrrp-instances"};

// The id the verbs take: an instance of that id, else the first one of that
// name (the name the table shows), else the word itself.
std::string InstanceIdOf(Manager& vrrp, const std::string& word) {
  const auto list = vrrp.List();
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
  return word;
}

std::string InstanceTable(Manager& vrrp) {
  cli::TableWriter t({"FLAGS", "NAME", "INTERFACE", "VRID", "PRIORITY", "STATE", "VIP"});
  for (const auto& i : vrrp.List()) {
    std::string vips;
    for (const auto& v : i.virtual_ips) {
      vips += (vips.empty() ? "" : ",") + Printable(v);
    }
    t.AddRow({i.disabled ? "X" : "R", Printable(i.name), Printable(i.interface), core::Sprintf("%d", i.vrid),
              core::Sprintf("%d", i.priority), Printable(i.state), vips});
  }
  return t.Render();
}

CommandOutput AddInstance(Manager& vrrp, const Args& args) {
  auto vrid = cli::ParseInt(args.Get("vrid"));
  if (!vrid || *vrid < 1 || *vrid > 255) {
    return {RedLine("Invalid vrid (1-255)")};
  }
  auto priority = cli::ParseInt(args.Get("priority"));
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
  if (auto saved = vrrp.Save(std::move(inst)); !saved) {
    return {ErrorLine("Error adding VRRP: ", saved.error())};
  }
  return {GreenLine(core::Sprintf("VRRP instance %s added.", Printable(*name)))};
}

CommandOutput RemoveInstance(Manager& vrrp, const Args& args) {
  if (args.positional.empty()) {
    return {RedLine("Usage: /interface vrrp remove <id>")};
  }
  const std::string word = args.First();
  if (auto r = vrrp.Delete(InstanceIdOf(vrrp, word)); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf("VRRP instance %s removed.", Printable(word)))};
}

CommandOutput SetState(Manager& vrrp, const Args& args, bool disabled) {
  if (args.positional.empty()) {
    return {RedLine(disabled ? "Usage: /interface vrrp disable <id>" : "Usage: /interface vrrp enable <id>")};
  }
  const std::string word = args.First();
  if (auto r = vrrp.ToggleState(InstanceIdOf(vrrp, word), disabled); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {
      GreenLine(core::Sprintf(disabled ? "VRRP instance %s disabled." : "VRRP instance %s enabled.", Printable(word)))};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& vrrp) {
  Manager* m = &vrrp;
  executor.table()
      .Add(
          cli::MenuRow(
              {{"interface"}, {"vrrp"}},
              {
                  .print = [m](const CommandRequest&) { return CommandOutput{InstanceTable(*m)}; },
                  .verbs =
                      {
                          {.word = {.word = "add",
                                    .params = {{"name"},
                                               {"interface", {.supplier = "interfaces"}},
                                               {"vrid"},
                                               {"vip"},
                                               {"virtual-ip"},
                                               {"priority"}}},
                           .run = [m](const CommandRequest&, const Args& args) { return AddInstance(*m, args); }},
                          {.word = cli::RemoveWord({}, kInstanceNames),
                           .run = [m](const CommandRequest&, const Args& args) { return RemoveInstance(*m, args); }},
                          {.word = {.word = "enable", .values = kInstanceNames},
                           .run = [m](const CommandRequest&, const Args& args) { return SetState(*m, args, false); }},
                          {.word = {.word = "disable", .values = kInstanceNames},
                           .run = [m](const CommandRequest&, const Args& args) { return SetState(*m, args, true); }},
                      },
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
    for (auto& i : m->List()) {
      out.push_back(std::move(i.name));
    }
    return out;
  });
}

}  // namespace quenzo::vrrp
