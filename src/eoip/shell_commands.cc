// /interface eoip: the table of tunnels, and add, remove, enable and disable
// by tunnel id. Parameters are checked before the manager is called: a tunnel
// id that is missing, no integer or outside 1..65535 is refused first, then a
// missing name or remote address gives the usage line.
#include "eoip/shell_commands.h"

#include <string>

#include "cli/args.h"
#include "cli/executor.h"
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

CommandOutput Handle(Manager& m, const CommandRequest& req) {
  // Compared as typed: print in capitals is no print verb here.
  if (req.words.empty() || req.words[0] == "print" || req.words[0] == "pr") {
    return {Table(m)};
  }
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  const std::string verb = core::ToLowerASCII(req.words[0]);
  const cli::Args args = cli::ParseArgs(req.words.subspan(1));
  if (verb == "add") {
    return Add(m, args);
  }
  const std::string id = args.First();
  if (verb == "remove" || verb == "rem" || verb == "delete") {
    if (id.empty()) {
      return {RedLine("Usage: /interface eoip remove <id>")};
    }
    if (auto done = m.Delete(id); !done) {
      return {ErrorLine("Error: ", done.error())};
    }
    return {GreenLine(core::Sprintf("EoIP tunnel %s removed.", Printable(id)))};
  }
  if (verb == "enable" || verb == "disable") {
    const bool disable = verb == "disable";
    if (id.empty()) {
      return {RedLine(disable ? "Usage: /interface eoip disable <id>" : "Usage: /interface eoip enable <id>")};
    }
    if (auto done = m.SetState(id, disable); !done) {
      return {ErrorLine("Error: ", done.error())};
    }
    return {GreenLine(core::Sprintf(disable ? "EoIP tunnel %s disabled." : "EoIP tunnel %s enabled.", Printable(id)))};
  }
  return {RedLine(kUsage)};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& eoip) {
  executor.table().Add({.path = {{"interface"}, {"eoip"}},
                        .handler = [&eoip](const CommandRequest& req) { return Handle(eoip, req); },
                        .access = cli::Access::kNotRead,
                        .denied = "Permission denied: viewer role cannot modify EoIP",
                        .unavailable = "EoIP subsystem not available."});
}

}  // namespace quenzo::eoip
