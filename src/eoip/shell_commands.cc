// /interface eoip: the table of tunnels, and add, remove, enable and disable
// of a tunnel named by its name (unique, what the table shows first and what
// Tab offers) or by its record id (the table's ID column, what the API
// uses), as a menu whose verbs are also what Tab offers. Parameters are
// checked before the manager is called: a tunnel id that is missing, no
// integer or outside 1..65535 is refused first, then a missing name or
// remote address gives the usage line.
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
  cli::TableWriter t({"FLAGS", "NAME", "REMOTE-ADDRESS", "TUNNEL-ID", "STATUS", "ID"});
  for (const EoIPInstance& e : m.List()) {
    t.AddRow({e.disabled ? "X" : "R", Printable(e.name), Printable(e.remote_address), core::Sprintf("%d", e.tunnel_id),
              e.running ? "running" : "stopped", Printable(e.id)});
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

// The record id of the tunnel a typed word names: its name or its id. A
// word that names none is passed on, so that the manager's "tunnel not
// found" answers it. Names cannot be taken for ids: a link name has at most
// 15 characters, an id is longer.
std::string TunnelId(Manager& m, const std::string& word) {
  for (const EoIPInstance& e : m.List()) {
    if (e.name == word || e.id == word) {
      return e.id;
    }
  }
  return word;
}

CommandOutput Remove(Manager& m, const std::string& word) {
  if (auto done = m.Delete(TunnelId(m, word)); !done) {
    return {ErrorLine("Error: ", done.error())};
  }
  return {GreenLine(core::Sprintf("EoIP tunnel %s removed.", Printable(word)))};
}

CommandOutput SetEnabled(Manager& m, const std::string& word, bool enabled) {
  if (auto done = m.SetState(TunnelId(m, word), !enabled); !done) {
    return {ErrorLine("Error: ", done.error())};
  }
  return {GreenLine(core::Sprintf(enabled ? "EoIP tunnel %s enabled." : "EoIP tunnel %s disabled.", Printable(word)))};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& eoip) {
  Manager* m = &eoip;
  const cli::Values ids{.supplier = "eoip-tunnels"};
  std::vector<cli::Verb> verbs = {
      {.word = {.word = "add", .params = {{.key = "name"}, {.key = "remote-address"}, {.key = "tunnel-id"}}},
       .run = [m](const CommandRequest&, const cli::Args& args) { return Add(*m, args); }},
  };
  for (cli::Verb& v : cli::RecordStateVerbs(
           "/interface eoip", "<name|id>", ids, [m](const std::string&word) { return Remove(*m, word); },
           [m](const std::string&word, bool enabled) { return SetEnabled(*m, word, enabled); })) {
    verbs.push_back(std::move(v));
  }
  cli::CommandRow row = cli::MenuRow({{"interface"}, {"eoip"}},
                                     {
                                         .print = [m](const CommandRequest&) { return CommandOutput{Table(*m)}; },
                                         .verbs = verbs,
                                         .usage = std::string(kUsage),
                                         .access = cli::Access::kNotRead,
                                         .denied = "Permission denied: viewer role cannot modify EoIP",
                                         .help = {{.order = 1040,
                                                   .level = 2,
                                                   .path = "/interface eoip",
                                                   .description = "Ethernet over IP GRE tunnels (print, add, remove)"}},
                                     });
  row.unavailable = "EoIP subsystem not available.";
  executor.table().Add(std::move(row));
  // Tab offers the names: what an administrator reads in the table and
  // types; the ids are taken too.
  executor.SetSupplier("eoip-tunnels", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& e : m->List()) {
      out.push_back(std::move(e.name));
    }
    return out;
  });
}

}  // namespace quenzo::eoip
