/*
 * Puts the DNS manager behind the shell's /ip dns menu. AddShellCommands registers one menu row
 * whose handlers turn a parsed request into a call on the manager and its result into output
 * lines. The views print from copies the manager hands out; the set verb changes such a copy and
 * saves it back, and the cache verb asks for a flush. No settings are kept here, and errors from
 * the manager are shown behind a short prefix.
 */
#include "dns/shell_commands.h"

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "dns/manager.h"

namespace quenzo::dns {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    out += (out.empty() ? "" : ", ") + Printable(i);
  }
  return out;
}

// Works from one copy of the settings, so the lines agree with each other even if a save runs
// meanwhile. Labels are right-aligned to 23 columns, which lines up the colons.
std::string SettingsText(Manager& dns) {
  const DNSSettings s = dns.GetSettings();
  std::string out;
  out += core::Sprintf("%23s: %s\n", "servers", Joined(s.servers));
  out += core::Sprintf("%23s: %s\n", "dynamic-servers", Joined(s.dynamic_servers));
  out += core::Sprintf("%23s: %t\n", "allow-remote-requests", s.allow_remote_requests);
  out += core::Sprintf("%23s: %d entries\n", "cache-size", s.cache_size);
  out += core::Sprintf("%23s: %s\n", "domain", Printable(s.domain));
  return out;
}

// The # column is the position in stored order, counted from 0, not the record's id; it shifts
// when an earlier record is deleted.
std::string StaticTable(Manager& dns) {
  cli::TableWriter t({"#", "NAME", "ADDRESS", "TTL", "STATUS"});
  int n = 0;
  for (const auto& r : dns.ListStaticRecords()) {
    t.AddRow({core::Sprintf("%d", n++), Printable(r.name), Printable(r.address), core::Sprintf("%d", r.ttl),
              r.disabled ? "disabled" : "enabled"});
  }
  return t.Render();
}

CommandOutput SetServers(Manager& dns, const Args& args) {
  if (!args.Has("servers")) {
    return {RedLine("Usage: /ip dns set servers=<ip1,ip2>")};
  }
  std::vector<std::string> servers;
  const std::string list = args.Get("servers");
  std::size_t start = 0;
  // The bound includes list.size() so that an empty last piece is kept: "a," gives "a" and "", and
  // an empty list gives one empty entry. Judging the pieces is left to SaveSettings.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    servers.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  // SaveSettings takes the other settings from the request too, so the change starts from the
  // current ones; a fresh DNSSettings would reset cache size, domain and remote requests.
  DNSSettings settings = dns.GetSettings();
  settings.servers = std::move(servers);
  if (auto r = dns.SaveSettings(settings); !r) {
    return {ErrorLine("Error saving DNS settings: ", r.error())};
  }
  return {GreenLine("DNS servers updated.")};
}

CommandOutput Cache(Manager& dns, const CommandRequest& req) {
  if (req.words.size() < 2 || req.words[1] != "flush") {
    return {cli::YellowLine("Usage: /ip dns cache flush")};
  }
  // Asked only once the words are known to be right, so a mistyped command gets the usage line
  // whatever the user's role, and before the flush, which a refused user must not reach.
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  if (auto r = dns.FlushCache(); !r) {
    return {ErrorLine("Error flushing DNS cache: ", r.error())};
  }
  return {GreenLine("DNS cache flushed.")};
}

}  // namespace

// The handlers hold a plain pointer to dns, so the manager must outlive every command the executor
// can still run.
void AddShellCommands(cli::Executor& executor, Manager& dns) {
  Manager* m = &dns;
  executor.table().Add(
      cli::MenuRow({{"ip"}, {"dns"}},
                   {
                       .print = [m](const CommandRequest&) { return CommandOutput{SettingsText(*m)}; },
                       .verbs =
                           {
                               {.word = {.word = "set", .params = {{"servers"}}},
                                .run = [m](const CommandRequest&, const Args& args) { return SetServers(*m, args); }},
                               {.word = {.word = "cache", .words = {{.word = "flush"}}},
                                .run = [m](const CommandRequest& req, const Args&) { return Cache(*m, req); },
                                .open = true},
                               cli::ViewVerb("/ip dns", {.word = "static"},
                                             [m](const CommandRequest&) { return CommandOutput{StaticTable(*m)}; }),
                           },
                       .usage = "Usage: /ip dns [print|set|cache flush|static]",
                       .access = cli::Access::kNotRead,
                       .denied = "Permission denied",
                       // The role is checked per verb: a word that is no verb gets the
                       // usage line from every user.
                       .check_after_lookup = true,
                       .help = {{.order = 2050,
                                 .level = 2,
                                 .path = "/ip dns",
                                 .description = "Router DNS resolver (print, set, cache flush)"}},
                   }));
}

}  // namespace quenzo::dns
