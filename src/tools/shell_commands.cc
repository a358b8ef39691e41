#include "tools/shell_commands.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "cli/args.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "tools/manager.h"
#include "tools/parsers.h"

namespace quenzo::tools {

namespace {

using cli::CommandOutput;
using cli::CommandRequest;
using cli::RedLine;
using namespace std::chrono_literals;

constexpr int kDefaultCount = 4;
constexpr int kMaxCount = 30;
// 15 hops of three probes, waited for five seconds at most each.
constexpr auto kTraceTimeout = 90s;

// A program's output for a terminal: each line through Printable (a name
// the resolver gave, or anything else the program echoes, cannot steer the
// terminal), the line feeds kept.
std::string ProgramText(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  while (!output.empty()) {
    const auto nl = output.find('\n');
    out += cli::Printable(output.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    out += '\n';
    output.remove_prefix(nl + 1);
  }
  return out;
}

// The first positional word as a target the programs may get: nullopt for
// none or one that could be read as an option (the "Missing host target"
// answer), else the checked target or the check's error.
std::optional<core::Result<std::string>> Target(const cli::Args& args) {
  const std::string first = args.First();
  if (first.empty() || first.starts_with('-')) {
    return std::nullopt;
  }
  return SanitizeTarget(first);
}

bool Interrupted(const host::Captured& run, const CommandRequest& req) {
  return req.stop.stop_requested() || (run.result && run.result->cancelled);
}

CommandOutput Ping(Manager& tools, const CommandRequest& req) {
  if (req.words.empty()) {
    return {RedLine("Usage: ping <host> [count=4]")};
  }
  const cli::Args args = cli::ParseArgs(req.words);
  auto target = Target(args);
  if (!target) {
    return {RedLine("Missing host target for ping")};
  }
  if (!*target) {
    return {cli::ErrorLine("Invalid host target for ping: ", target->error())};
  }
  auto count = cli::ParseInt(args.Get("count")).value_or(0);
  count = count <= 0 ? kDefaultCount : std::min<std::int64_t>(count, kMaxCount);
  auto slot = tools.Runs().Acquire(req.actor.token);
  if (!slot) {
    return {cli::ErrorLine("Error: ", slot.error())};
  }
  host::Captured run = tools.RunProgram(host::Command{.program = "ping",
                                                      .args = {"-c", std::to_string(count), "--", **target},
                                                      .timeout = std::chrono::seconds(count + 15)},
                                        req.stop);
  // What ping printed, its statistics after a failure included, is the
  // answer; only silence after a failure is an error. Ctrl-C is no failure.
  if (run.ok() || !run.output.empty()) {
    return {ProgramText(run.output)};
  }
  if (Interrupted(run, req)) {
    return {cli::YellowLine("Ping interrupted.")};
  }
  return {cli::ErrorLine("Ping execution failed: ", *run.error)};
}

CommandOutput Traceroute(Manager& tools, const CommandRequest& req) {
  if (req.words.empty()) {
    return {RedLine("Usage: traceroute <host>")};
  }
  const cli::Args args = cli::ParseArgs(req.words);
  auto target = Target(args);
  if (!target) {
    return {RedLine("Missing host target for traceroute")};
  }
  if (!*target) {
    return {cli::ErrorLine("Invalid host target for traceroute: ", target->error())};
  }
  auto slot = tools.Runs().Acquire(req.actor.token);
  if (!slot) {
    return {cli::ErrorLine("Error: ", slot.error())};
  }
  host::Captured first = tools.RunProgram(
      host::Command{.program = "traceroute", .args = {"-n", "-m", "15", "--", **target}, .timeout = kTraceTimeout},
      req.stop);
  if (first.ok()) {
    return {ProgramText(first.output)};
  }
  if (Interrupted(first, req)) {
    // Ctrl-C: what it printed so far, and no second program.
    return {first.output.empty() ? cli::YellowLine("Traceroute interrupted.") : ProgramText(first.output)};
  }
  host::Captured second = tools.RunProgram(
      host::Command{.program = "tracepath", .args = {"-n", "--", **target}, .timeout = kTraceTimeout}, req.stop);
  if (second.ok()) {
    return {ProgramText(second.output)};
  }
  // Appended piece by piece: GCC 12 reports a false out-of-bounds copy in a
  // chain of string additions here (-Warray-bounds).
  std::string text(cli::kRed);
  text += "Traceroute failed: ";
  text += cli::Printable(first.error->Message());
  text += "\n";
  text += ProgramText(first.output);
  text += cli::kReset;
  text += "\n";
  return {std::move(text)};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& tools) {
  cli::CommandTable& table = executor.table();
  Manager* m = &tools;
  table.Add(cli::MenuOfMenus(table, {{"tool"}}, "Tools available: ", "Unknown tool: ",
                             {{.order = 4000, .path = "/tool", .description = "Diagnostics & performance testing"}}));
  const auto ping = [m](const CommandRequest& req) { return Ping(*m, req); };
  const auto trace = [m](const CommandRequest& req) { return Traceroute(*m, req); };
  // The host comes first: Tab completes no parameter in its place.
  const cli::Values host{.free_text = "host"};
  // Open to every user; a command blocks its session until the program
  // ends, or Ctrl-C ends it.
  table.Add(cli::CommandRow{
      .path = {{"tool"}, {"ping"}},
      .handler = ping,
      .params = {{"count"}},
      .values = host,
      .help = {{.order = 4010, .level = 2, .path = "/tool ping <host>", .description = "ICMP ping test"}},
      .interruptible = true});
  table.Add(cli::CommandRow{
      .path = {{"tool"}, {"traceroute"}},
      .handler = trace,
      .values = host,
      .help = {{.order = 4020, .level = 2, .path = "/tool traceroute <host>", .description = "Route trace analysis"}},
      .interruptible = true});
  table.Add(cli::CommandRow{
      .path = {{"ping"}}, .handler = ping, .params = {{"count"}}, .values = host, .interruptible = true});
  table.Add(cli::CommandRow{.path = {{"traceroute"}}, .handler = trace, .values = host, .interruptible = true});
}

}  // namespace quenzo::tools
