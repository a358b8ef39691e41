/*
 * Adds two menus to the command shell and turns their verbs into calls on the DHCP client manager
 * and the DHCP server manager, answering with a table, a green line or an error line. A word that
 * names a client or server is first resolved to an id against the manager's current listing, and
 * an unknown word is passed on so that the manager's own error is shown. The values offered for
 * such words come from suppliers, which are tied to the menus by name. No state is kept here: the
 * callbacks hold plain pointers, so both managers must outlive the executor's use of them.
 */
#include "dhcp/shell_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "dhcp/client_manager.h"
#include "dhcp/server_manager.h"

namespace quenzo::dhcp {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The supplier texts must equal the names given to SetSupplier further down; the link is made by
// string, so the compiler does not notice a mismatch. In spite of the constant's name, the
// supplier lists interfaces, which ClientIdOf turns into ids.
const cli::Values kClientIds{.supplier = "dhcp-clients"};
const cli::Values kServerNames{.supplier = "dhcp-servers"};

// An empty value becomes "-" so that a client without an address or gateway still has a visible
// cell in its row.
std::string OrDash(const std::string& s) { return s.empty() ? std::string("-") : Printable(s); }

// A client's id is "dhcp-" and its interface; the interface the table shows
// names it too.
std::string ClientIdOf(Manager& clients, const std::string& word) {
  // The whole list is searched by id before it is searched by interface, so an exact id wins over
  // another client's interface with the same text. "dhcp-eth0" is found in this pass; "eth0" falls
  // through to the next one, which returns "dhcp-eth0".
  for (const auto& c : clients.ListClients()) {
    if (c.id == word) {
      return c.id;
    }
  }
  for (const auto& c : clients.ListClients()) {
    if (c.interface == word) {
      return c.id;
    }
  }
  // The unmatched word goes on unchanged, which leaves it to the manager to refuse it and to word
  // the error.
  return word;
}

std::string ClientTable(Manager& clients) {
  cli::TableWriter t({"FLAGS", "INTERFACE", "USE-PEER-DNS", "STATUS", "ADDRESS", "GATEWAY"});
  for (const auto& c : clients.ListClients()) {
    // R and X tell whether the client is enabled in its settings, not whether it holds a lease;
    // that is for the STATUS column.
    t.AddRow({c.enabled ? "R" : "X", Printable(c.interface), c.use_peer_dns ? "true" : "false", Printable(c.status),
              OrDash(c.ip_address), OrDash(c.gateway)});
  }
  return t.Render();
}

CommandOutput AddClient(Manager& clients, const Args& args) {
  auto iface = args.NonEmpty("interface");
  if (!iface) {
    return {RedLine("Usage: /ip dhcp-client add interface=<iface> [use-peer-dns=yes]")};
  }
  // Only the interface and use-peer-dns can be chosen from the shell; the default route and peer
  // NTP are switched off. Leaving use-peer-dns out means yes, while a given value must pass IsYes:
  // no argument gives true, "use-peer-dns=no" gives false.
  CreateDHCPClientRequest req{.interface = *iface,
                              .enabled = true,
                              .add_default_route = false,
                              .default_route_distance = 0,
                              .use_peer_dns = !args.Has("use-peer-dns") || cli::IsYes(args.Get("use-peer-dns")),
                              .use_peer_ntp = false,
                              .comment = {}};
  if (auto added = clients.AddClient(req); !added) {
    return {ErrorLine("Error adding DHCP client: ", added.error())};
  }
  return {GreenLine(core::Sprintf("DHCP client added on interface %s.", Printable(*iface)))};
}

// One client verb that names its client: usage, call, error prefix, done.
struct ClientVerb {
  // The texts are held as bare pointers and the struct is copied into a callback that lives on, so
  // they must be string literals or otherwise last as long as the menu.
  const char* usage;
  // A member pointer lets remove, renew and release share one runner; a method used here must take
  // just the id and return Result<void>.
  core::Result<void> (Manager::*call)(std::string_view);
  const char* error;
  // A format for Sprintf that must contain exactly one %s, filled with the word the user typed.
  const char* done;
};

CommandOutput RunClientVerb(Manager& clients, const Args& args, const ClientVerb& v) {
  // Without a word there is nothing to resolve, so the usage is answered before the manager is
  // asked for anything.
  if (args.positional.empty()) {
    return {RedLine(v.usage)};
  }
  const std::string word = args.First();
  // The id returned by ClientIdOf is a temporary that lives until the call has returned, so the
  // string_view parameter stays valid during it. The answer below repeats the typed word instead:
  // "renew eth0" renews "dhcp-eth0" and reports eth0.
  if (auto r = (clients.*v.call)(ClientIdOf(clients, word)); !r) {
    return {ErrorLine(v.error, r.error())};
  }
  return {GreenLine(core::Sprintf(v.done, Printable(word)))};
}

std::string ServerIdOf(ServerManager& servers, const std::string& word) {
  // One listing is kept for both passes, so id and name are compared against the same state. Ids
  // go first; if two servers share a name, the first in the list is taken. As with clients, an
  // unmatched word is returned as it is.
  const auto list = servers.ListServers();
  for (const auto& s : list) {
    if (s.id == word) {
      return s.id;
    }
  }
  for (const auto& s : list) {
    if (s.name == word) {
      return s.id;
    }
  }
  return word;
}

std::string ServerTable(ServerManager& servers) {
  cli::TableWriter t({"FLAGS", "NAME", "INTERFACE", "ADDRESS-POOL", "LEASE-TIME"});
  for (const auto& s : servers.ListServers()) {
    // The flag is taken from the stored disabled setting; the live running member is not shown in
    // this table.
    t.AddRow({s.disabled ? "X" : "R", Printable(s.name), Printable(s.interface), Printable(s.address_pool),
              Printable(s.lease_time)});
  }
  return t.Render();
}

std::string LeaseTable(ServerManager& servers) {
  cli::TableWriter t({"IP-ADDRESS", "MAC-ADDRESS", "HOSTNAME", "EXPIRES-IN", "STATUS"});
  for (const auto& l : servers.ListLeases()) {
    t.AddRow({Printable(l.address), Printable(l.mac_address), Printable(l.hostname), Printable(l.expires_in),
              Printable(l.status)});
  }
  return t.Render();
}

std::string NetworkTable(ServerManager& servers) {
  cli::TableWriter t({"SUBNET", "GATEWAY", "DNS-SERVERS", "DOMAIN"});
  for (const auto& n : servers.ListNetworks()) {
    std::string dns;
    for (const auto& d : n.dns_servers.value_or(std::vector<std::string>{})) {
      dns += (dns.empty() ? "" : ",") + Printable(d);
    }
    t.AddRow({Printable(n.address), Printable(n.gateway), dns, Printable(n.domain)});
  }
  return t.Render();
}

CommandOutput AddServer(ServerManager& servers, const Args& args) {
  std::string pool = args.Get("address-pool");
  if (pool.empty() && args.Has("range-start") && args.Has("range-end")) {
    pool = core::Sprintf("%s-%s", args.Get("range-start"), args.Get("range-end"));
  }
  auto name = args.NonEmpty("name");
  auto iface = args.NonEmpty("interface");
  if (!name || !iface || pool.empty()) {
    return {
        RedLine("Usage: /ip dhcp-server add name=<name> interface=<iface> address-pool=<start-end> [lease-time=12h]")};
  }
  // Members not set here keep the record's defaults: id and network are empty, and authoritative
  // and disabled are false, so the server is added in the enabled state.
  DHCPServerInstance s;
  s.name = *name;
  s.interface = *iface;
  s.address_pool = pool;
  // The fallback covers an empty "lease-time=" as well as a missing one.
  s.lease_time = args.NonEmpty("lease-time").value_or("12h");
  // The record is moved away here, which is why the answer below is built from name and iface and
  // not from s.
  if (auto saved = servers.SaveServer(std::move(s)); !saved) {
    return {ErrorLine("Error adding DHCP server: ", saved.error())};
  }
  return {GreenLine(core::Sprintf("DHCP server %s added on interface %s.", Printable(*name), Printable(*iface)))};
}

CommandOutput RemoveServer(ServerManager& servers, const std::string& word) {
  if (auto r = servers.DeleteServer(ServerIdOf(servers, word)); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf("DHCP server %s removed.", Printable(word)))};
}

CommandOutput SetServerState(ServerManager& servers, const std::string& word, bool enabled) {
  // The manager is given the disabled state while the shell's verb speaks of enabled, hence the
  // negation: "enable" passes false.
  if (auto r = servers.ToggleServerState(ServerIdOf(servers, word), !enabled); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf(enabled ? "DHCP server %s enabled." : "DHCP server %s disabled.", Printable(word)))};
}

}  // namespace

void AddClientShellCommands(cli::Executor& executor, Manager& clients) {
  // The callbacks stay in the executor after this function returns and copy this pointer, so the
  // manager must not be destroyed while the menu can still be used.
  Manager* m = &clients;
  // Builds the callback of a verb that names one client. v is captured by copy because the braces
  // at each use create a temporary. The add verb does not go through here, since it reads named
  // parameters and not a leading word.
  auto verb = [m](ClientVerb v) {
    return [m, v](const CommandRequest&, const Args& args) { return RunClientVerb(*m, args, v); };
  };
  executor.table().Add(cli::MenuRow({{"ip"}, {"dhcp-client"}},
                                    {
                                        .print = [m](const CommandRequest&) { return CommandOutput{ClientTable(*m)}; },
                                        .verbs =
                                            {
                                                {.word = {.word = "add",
                                                          .params = {{"interface", {.supplier = "interfaces"}},
                                                                     {"use-peer-dns", {.fixed = {"yes", "no"}}}}},
                                                 .run = [m](const CommandRequest&,
                                                            const Args& args) { return AddClient(*m, args); }},
                                                {.word = cli::RemoveWord({}, kClientIds),
                                                 .run = verb(
                                                     {"Usage: /ip dhcp-client remove <id>", &Manager::DeleteClient,
                                                      "Error: ", "DHCP client %s removed."})},
                                                {.word = {.word = "renew", .values = kClientIds},
                                                 .run = verb({"Usage: /ip dhcp-client renew <id>", &Manager::RenewLease,
                                                              "Error renewing lease: ",
                                                              "DHCP lease renewal requested for %s."})},
                                                {.word = {.word = "release", .values = kClientIds},
                                                 .run = verb(
                                                     {"Usage: /ip dhcp-client release <id>", &Manager::ReleaseLease,
                                                      "Error releasing lease: ", "DHCP lease released for %s."})},
                                            },
                                        .usage = "Usage: /ip dhcp-client [print|add|remove|renew|release]",
                                        .access = cli::Access::kNotRead,
                                        .denied = "Permission denied: viewer role cannot modify DHCP clients",
                                        .help = {{.order = 2030,
                                                  .level = 2,
                                                  .path = "/ip dhcp-client",
                                                  .description =
                                                      "DHCP client on WAN links (print, add, renew, release)"}},
                                    }));
  // Offers interfaces because ClientIdOf accepts them in its second pass. The strings are moved
  // out of the listing, which relies on ListClients handing over a list of its own. With no
  // clients the answer is an empty list, not an absent one.
  executor.SetSupplier("dhcp-clients", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& c : m->ListClients()) {
      out.push_back(std::move(c.interface));
    }
    return out;
  });
}

void AddServerShellCommands(cli::Executor& executor, ServerManager& servers) {
  ServerManager* m = &servers;
  // Collected in a vector first, because the remove, enable and disable verbs come ready-made from
  // a helper and have to be appended before the menu row is built.
  std::vector<cli::Verb> verbs = {
      cli::ViewVerb("/ip dhcp-server", {.word = "lease"},
                    [m](const CommandRequest&) { return CommandOutput{LeaseTable(*m)}; }),
      cli::ViewVerb("/ip dhcp-server", {.word = "network"},
                    [m](const CommandRequest&) { return CommandOutput{NetworkTable(*m)}; }),
      {.word = {.word = "add",
                .params = {{"name"},
                           {"interface", {.supplier = "interfaces"}},
                           {"address-pool"},
                           {"range-start"},
                           {"range-end"},
                           {"lease-time"}}},
       .run = [m](const CommandRequest&, const Args& args) { return AddServer(*m, args); }},
  };
  // Both callbacks get the word as typed and resolve it themselves through ServerIdOf, so a name
  // works as well as an id, although the usage shows <id>.
  for (cli::Verb& v : cli::RecordStateVerbs(
           "/ip dhcp-server", "<id>", kServerNames, [m](const std::string&word) { return RemoveServer(*m, word); },
           [m](const std::string&word, bool enabled) { return SetServerState(*m, word, enabled); })) {
    verbs.push_back(std::move(v));
  }
  // The usage text is written by hand and has to follow the verb list when a verb is added or
  // removed. verbs is moved into the row and must not be used after this.
  executor.table().Add(
      cli::MenuRow({{"ip"}, {"dhcp-server"}},
                   {
                       .print = [m](const CommandRequest&) { return CommandOutput{ServerTable(*m)}; },
                       .verbs = std::move(verbs),
                       .usage = "Usage: /ip dhcp-server [print|add|remove|enable|disable|lease|network]",
                       .access = cli::Access::kNotRead,
                       .denied = "Permission denied: viewer role cannot modify DHCP server",
                       .help = {{.order = 2040,
                                 .level = 2,
                                 .path = "/ip dhcp-server",
                                 .description = "Local DHCP server & leases (print, add, lease, network)"}},
                   }));
  // The name must match kServerNames. It offers server names, which ServerIdOf maps back to ids,
  // and moves them out of the listing just as the client supplier does.
  executor.SetSupplier("dhcp-servers", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& s : m->ListServers()) {
      out.push_back(std::move(s.name));
    }
    return out;
  });
}

}  // namespace quenzo::dhcp
