// /interface eoip: the table of tunnels, and add, remove, enable and disable
// by tunnel id, as a menu whose verbs are also what Tab offers (the ids of
// the tunnels after remove, enable and disable). Parameters are checked
// before the manager is called: a tunnel id that is missing, no integer or
// outside 1..65535 is refused first, then a missing name or remote address
// gives the usage line.
#include "eoip/shell_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"
#include "eoip/manager.h"

namespace quenzo::eoip {

namespace {

using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

constexpr std::string_view kUsage = "Usage: /interface eoip [print|add|remove|enable|disable]";
constexpr std::string_view kAddUsage = "Usage: /interface eoip add name=<name> remote-address=<ip> tunnel-id=<id>";

std::string Table(Manager& m) {
  cli::TableWriter t({"FLAGS", "NAME", "REMOTE-ADDRESS", "TUNNEL-ID", "STATUS"});
  for (const EoIPInstance& e : m.List()) {
    t.AddRow({e.disabled ? "X" : "R", Printable(e.name), Printable(e.remote_address), core::Sprintf("%d", e.tunnel_id),
              e.running ? "running" : "stopped"});
  }
  return t.Render();
}

CommandOutput Add(Manager& m, const cli::Args& args) {
  auto id = cli::ParseInt(args.Get("tunnel-id"));
  if (!id || *id < 1 || *id > 65535) {
    return {RedLine("Invalid tunnel-id (1-65535)")};
  }
  auto name = args.NonEmpty("name");
  auto remote = args.NonEmpty("remote-address");
  if (!name || !remote) {
    return {RedLine(kAddUsage)};
  }
  EoIPInstance inst{.name = *name, .tunnel_id = *id, .remote_address = *remote, .disabled = false};
  if (auto saved = m.Save(inst); !saved) {
    return {ErrorLine("Error adding EoIP tunnel: ", saved.error())};
  }
  return {GreenLine(core::Sprintf("EoIP tunnel %s added.", Printable(*name)))};
}

CommandOutput Remove(Manager& m, const cli::Args& args) {
  const std::string id = args.First();
  if (id.empty()) {
    return {RedLine("Usage: /interface eoip remove <id>")};
  }
  if (auto done = m.Delete(id); !done) {
    return {ErrorLine("Error: ", done.error())};
  }
  return {GreenLine(core::Sprintf("EoIP tunnel %s removed.", Printable(id)))};
}

CommandOutput SetState(Manager& m, const cli::Args& args, bool disable) {
  const std::string id = args.First();
  if (id.empty()) {
    return {RedLine(disable ? "Usage: /interface eoip disable <id>" : "Usage: /interface eoip enable <id>")};
  }
  if (auto done = m.SetState(id, disable); !done) {
    return {ErrorLine("Error: ", done.error())};
  }
  return {GreenLine(core::Sprintf(disable ? "EoIP tunnel %s disabled." : "EoIP tunnel %s enabled.", Printable(id)))};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& eoip) {
  Manager* m = &eoip;
  const cli::Values ids{.supplier = "eoip-tunnels"};
  cli::CommandRow
      row =
          cli::MenuRow(
              {{"interface"}, {"eoip"}},
              {
                  .print = [m](const CommandRequest&) { return CommandOutput{Table(*m)}; },
                  .verbs =
                      {
                          {.word = {.word = "add",
                                    .params = {{.key = "name"}, {.key = "remote-address"}, {.key = "tunnel-id"}}},
                           .run = [m](const CommandRequest&, const cli::Args& args) { return Add(*m, args); }},
                          {.word = cli::RemoveWord({}, ids),
                           .run = [m](const CommandRequest&, const cli::Args& args) { return Remove(*m, args); }},
                          {.word = {.word = "enable", .values = ids},
                           .run = [m](const CommandRequest&,
                                      const cli::Args& args) { return SetState(*m, args, false); }},
                          {.word = {.word = "disable", .values = ids},
                           .run = [m](const CommandRequest&,
                                      const cli::Args& args) { return SetState(*m, args, true); }},
                      },
                  .usage = std::string(kUsage),
                  .access = cli::Access::kNotRead,
                  .denied = "Permission denied: viewer role cannot modify EoIP",
              });
  row.unavailable = "EoIP subsystem not available.";
  executor.table().Add(std::move(row));
  // Tunnels are named by their id in these verbs.
  executor.SetSupplier("eoip-tunnels", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& e : m->List()) {
      out.push_back(std::move(e.id));
    }
    return out;
  });
}

}  // namespace quenzo::eoip
