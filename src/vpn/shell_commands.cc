// /interface wireguard with its peers, and /interface pppoe-client.
// Parameters are checked before the
// manager is called; the manager checks every value's form again, and what
// it refuses is printed as an error line.
#include "vpn/shell_commands.h"

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"
#include "vpn/ppp_client_manager.h"
#include "vpn/wireguard_config.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {
namespace {

using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// Holds the verbs of the main menu row only; the peers sub-menu has its own usage text, so a verb
// added to either row has to be added to the matching line here as well.
constexpr std::string_view kUsage = "Usage: /interface wireguard [print|add|remove|enable|disable|peers]";
constexpr std::string_view kPeersUsage = "Usage: /interface wireguard peers [print|add|remove]";
constexpr std::string_view kPeersDenied = "Permission denied: viewer role cannot modify wireguard peers";

// Puts the separator in front of every item but the first, so no separator trails. An empty list
// gives an empty string, and {"a", "b"} with "," gives "a,b".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i > 0 ? std::string(sep) : std::string()) + items[i];
  }
  return out;
}

// Cuts at each separator and keeps empty pieces: "a,,b" gives "a", "" and "b". Text without a
// separator, the empty text included, comes back as one piece, so the result holds at least one
// element and reading its first one needs no size check. Pieces are not trimmed.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) {
      return out;
    }
    // Starts just after the separator. When the separator was the last character, start equals the
    // length, the next search finds nothing, and one final empty piece is added.
    start = at + 1;
  }
}

// Private keys have no column here, so the listing shows no more than the public half of each
// pair. FLAGS comes from the saved disabled state and STATUS from the running state, so the two
// can differ: an enabled interface that is down shows "R" and "stopped".
std::string InterfaceTable(WireGuardManager& m) {
  cli::TableWriter t({"FLAGS", "NAME", "LISTEN-PORT", "PUBLIC-KEY", "STATUS"});
  for (const WireGuardInterface& i : m.ListInterfaces()) {
    t.AddRow({i.disabled ? "X" : "R", Printable(i.name), core::Sprintf("%d", i.listen_port), Printable(i.public_key),
              i.running ? "running" : "stopped"});
  }
  return t.Render();
}

// The interface filter is handed to the manager as it was typed; this function does no filtering
// of its own. The preshared key has no column.
std::string PeerTable(WireGuardManager& m, std::string_view iface) {
  cli::TableWriter t({"INTERFACE", "PUBLIC-KEY", "ENDPOINT", "ALLOWED-IPS", "LAST-HANDSHAKE"});
  for (const WireGuardPeer& p : m.ListPeers(iface)) {
    // A port of 0 stands for no port, and then the address is shown alone, without ":0".
    const std::string endpoint =
        p.endpoint_port > 0 ? core::Sprintf("%s:%d", p.endpoint_address, p.endpoint_port) : p.endpoint_address;
    // The allowed addresses are optional, so an unset list is turned into an empty one before
    // joining and gives an empty cell. A handshake text that is empty is shown as "-".
    t.AddRow({Printable(p.interface), Printable(p.public_key), Printable(endpoint),
              Printable(Join(p.allowed_ips.value_or(std::vector<std::string>{}), ",")),
              p.latest_handshake.empty() ? "-" : Printable(p.latest_handshake)});
  }
  return t.Render();
}

// Builds a save request from the words of the command and leaves the judging of each value to the
// manager. Only the interface and the key are required, since together they name the peer:
// RemovePeer and the HTTP routes use the same pair.
CommandOutput AddPeer(WireGuardManager& m, const cli::Args& args) {
  auto iface = args.NonEmpty("interface");
  auto key = args.NonEmpty("public-key");
  if (!iface || !key) {
    return {
        RedLine("Usage: /interface wireguard peers add interface=<iface> public-key=<key> "
                "[endpoint=host:port] [allowed-address=cidr]")};
  }
  SaveWireGuardPeerRequest save;
  save.peer.interface = *iface;
  save.peer.public_key = *key;
  // Set explicitly because RenderInterfaceConfig leaves disabled peers out of the configuration.
  save.peer.disabled = false;
  // Two spellings are accepted for the same list. allowed-address wins; allowed-ips is looked at
  // only when the first is absent or empty, and the two are not merged.
  auto allowed = args.NonEmpty("allowed-address");
  if (!allowed) {
    allowed = args.NonEmpty("allowed-ips");
  }
  if (allowed) {
    // "a,b" becomes two ranges. The field is assigned only when a list was given, so a command
    // without one leaves it as the request was constructed.
    save.peer.allowed_ips = Split(*allowed, ',');
  }
  if (auto endpoint = args.NonEmpty("endpoint")) {
    const std::vector<std::string> pieces = Split(*endpoint, ':');
    save.peer.endpoint_address = pieces[0];
    if (pieces.size() > 1) {
      save.peer.endpoint_port = cli::ParseInt(pieces[1]).value_or(0);
    }
  }
  // The request is moved into the manager, so nothing below may read it any more; the success line
  // is therefore plain text.
  if (auto saved = m.SavePeer(std::move(save)); !saved) {
    return {ErrorLine("Error saving WireGuard peer: ", saved.error())};
  }
  return {GreenLine("WireGuard peer added successfully.")};
}

// Takes the same pair as AddPeer. Both words must be present before the manager is called, so a
// lone interface name can't be mistaken for a request to remove all of its peers.
CommandOutput RemovePeer(WireGuardManager& m, const cli::Args& args) {
  auto iface = args.NonEmpty("interface");
  auto key = args.NonEmpty("public-key");
  if (!iface || !key) {
    return {RedLine("Usage: /interface wireguard peers remove interface=<iface> public-key=<key>")};
  }
  if (auto done = m.DeletePeer(*iface, *key); !done) {
    return {ErrorLine("Error deleting WireGuard peer: ", done.error())};
  }
  return {GreenLine("WireGuard peer removed successfully.")};
}

CommandOutput AddInterface(WireGuardManager& m, const cli::Args& args) {
  // A port that is absent, no integer or not above 0 is the default one.
  std::int64_t port = cli::ParseInt(args.Get("listen-port")).value_or(0);
  // Replaces only values that can't be meant as a port: listen-port=abc and listen-port=-5 both
  // end up with the default. A number that is too high, such as 70000, is kept and passed on, so
  // that it meets the upper limit of 65535 in CheckInterface instead of being changed silently.
  if (port <= 0) {
    port = kDefaultListenPort;
  }
  auto name = args.NonEmpty("name");
  if (!name) {
    return {RedLine("Usage: /interface wireguard add name=<name> [listen-port=<port>]")};
  }
  SaveWireGuardInterfaceRequest save;
  save.interface.name = *name;
  save.interface.listen_port = port;
  // Not required here: a missing private key is no usage error, and CheckKey accepts an empty one.
  save.interface.private_key = args.Get("private-key");
  if (auto saved = m.SaveInterface(std::move(save)); !saved) {
    return {ErrorLine("Error adding WireGuard interface: ", saved.error())};
  }
  // Uses the local name, since the request that held the copy was moved into the manager.
  // Printable is applied to the name here as it is in the tables.
  return {GreenLine(core::Sprintf("WireGuard interface %s added.", Printable(*name)))};
}

// Takes the bare name instead of parsed arguments because AddWireGuardCommands plugs it into the
// verbs built by RecordStateVerbs, which hand over the name of the record.
CommandOutput RemoveInterface(WireGuardManager& m, const std::string& name) {
  if (auto done = m.DeleteInterface(name); !done) {
    return {ErrorLine("Error deleting WireGuard interface: ", done.error())};
  }
  return {GreenLine(core::Sprintf("WireGuard interface %s removed.", Printable(name)))};
}

// Serves both enable and disable, told apart by the flag. The flag goes to the manager unchanged
// and then picks the wording of the answer, so the two can't drift apart.
CommandOutput SetInterfaceState(WireGuardManager& m, const std::string& name, bool enable) {
  if (auto done = m.SetInterfaceEnabled(name, enable); !done) {
    return {ErrorLine("Error: ", done.error())};
  }
  return {GreenLine(
      core::Sprintf(enable ? "WireGuard interface %s enabled." : "WireGuard interface %s disabled.", Printable(name)))};
}

// Lists the clients with their saved disabled flag and their running state side by side. The
// password is left out of the columns on purpose of display: only the user name is shown.
std::string PPPoETable(PPPoEManager& m) {
  cli::TableWriter t({"FLAGS", "NAME", "INTERFACE", "USER", "STATUS", "IP"});
  for (const PPPoEInstance& c : m.List()) {
    t.AddRow({c.disabled ? "X" : "R", Printable(c.name), Printable(c.interface), Printable(c.username),
              c.running ? "running" : "stopped", Printable(c.assigned_ip)});
  }
  return t.Render();
}

// Needs a name, an interface and a user before it calls the manager. The password appears in the
// usage line but is not part of this check, so a command without one still reaches Save.
CommandOutput AddPPPoE(PPPoEManager& m, const cli::Args& args) {
  auto name = args.NonEmpty("name");
  auto iface = args.NonEmpty("interface");
  auto user = args.NonEmpty("user");
  if (!name || !iface || !user) {
    return {RedLine("Usage: /interface pppoe-client add name=<name> interface=<iface> user=<usr> password=<pwd>")};
  }
  // Members not named here keep the defaults of PPPoEInstance. The strings are copied out of the
  // optionals, which is why name can still be used in the answer after c is moved away.
  PPPoEInstance c{.name = *name, .interface = *iface, .username = *user, .password = args.Get("password")};
  if (auto saved = m.Save(std::move(c)); !saved) {
    return {ErrorLine("Error adding PPPoE client: ", saved.error())};
  }
  return {GreenLine(core::Sprintf("PPPoE client %s added.", Printable(*name)))};
}

// remove, connect and disconnect: one client by name.
CommandOutput PPPoEByName(PPPoEManager& m, const cli::Args& args, std::string_view verb) {
  // The client is given as a bare word after the verb, not as name=, unlike in AddPPPoE.
  const std::string name = args.First();
  if (name.empty()) {
    return {RedLine(core::Sprintf("Usage: /interface pppoe-client %s <name>", verb))};
  }
  // Starts out as success. Delete gives a result of another type than Connect and Disconnect, so
  // for remove only a failure is carried over, and a removal that worked leaves this value as it
  // is.
  core::Result<void> done;
  if (verb == "remove") {
    if (auto removed = m.Delete(name); !removed) {
      done = core::Fail(removed.error());
    }
  } else {
    // Whatever is not "remove" or "connect" is taken as disconnect. That holds because the three
    // callers in AddPPPoECommands pass fixed verbs; a fourth verb would need its own branch here
    // and its own text below.
    done = verb == "connect" ? m.Connect(name) : m.Disconnect(name);
  }
  if (!done) {
    return {ErrorLine("Error: ", done.error())};
  }
  // Each text must hold exactly one %s, because the same call below fills in the name for all
  // three.
  const char* text = verb == "remove"    ? "PPPoE client %s removed."
                     : verb == "connect" ? "Connecting PPPoE client %s..."
                                         : "Disconnected PPPoE client %s.";
  return {GreenLine(core::Sprintf(text, Printable(name)))};
}

}  // namespace

// Registers the two menu rows and the name supplier on the executor. The handlers stored there run
// long after this function has returned, so the manager must live at least as long as the executor
// can call them.
void AddWireGuardCommands(cli::Executor& executor, WireGuardManager& wireguard) {
  // The lambdas capture this pointer by value. Capturing the local pointer by reference would
  // leave them with a dangling reference once the function returns.
  WireGuardManager* m = &wireguard;
  // The supplier is referred to by its text, which must match the one given to SetSupplier at the
  // end of this function.
  const cli::Values names{.supplier = "wireguard-interfaces"};
  // Shared by print, add and remove of the peers, so all three offer the same interface names.
  const cli::Param iface{.key = "interface", .values = names};
  // Only add is written out, as it takes key=value parameters. The verbs that work on an interface
  // by name are appended below, and the whole list is then handed to the row. The private key is
  // marked secret.
  std::vector<cli::Verb> verbs = {
      {.word = {.word = "add",
                .params = {{.key = "name"}, {.key = "listen-port"}, {.key = "private-key", .secret = true}}},
       .run = [m](const CommandRequest&, const cli::Args& args) { return AddInterface(*m, args); }},
  };
  // The two callbacks are all that ties the generic verbs to WireGuard: one removes by name, the
  // other sets the enabled state. Each verb is moved out of the returned list, which is not used
  // again.
  for (cli::Verb& v : cli::RecordStateVerbs(
           "/interface wireguard", "<name>", names, [m](const std::string&name) { return RemoveInterface(*m, name); },
           [m](const std::string&name, bool enabled) { return SetInterfaceState(*m, name, enabled); })) {
    verbs.push_back(std::move(v));
  }
  auto& table = executor.table();
  table.Add(cli::MenuRow({{"interface"}, {"wireguard"}},
                         {
                             .print = [m](const CommandRequest&) { return CommandOutput{InterfaceTable(*m)}; },
                             .verbs = verbs,
                             .usage = std::string(kUsage),
                             .access = cli::Access::kNotRead,
                             .denied = "Permission denied: viewer role cannot modify wireguard",
                             .help = {{.order = 1030,
                                       .level = 2,
                                       .path = "/interface wireguard",
                                       .description = "WireGuard tunnels & peers (print, add, peers)"}},
                         }));
  // The peers menu is reached by every role; it makes its own role check.
  table
      .Add(
          cli::MenuRow(
              {{"interface"}, {"wireguard"}, {"peers", {"peer"}}},
              {
                  // The listing reads the parameters of all its words, print included.
                  .print =
                      [m](const CommandRequest& req) {
                        // The print handler gets the request and no parsed arguments, so it parses
                        // the words itself. This is what makes "print interface=wg0" narrow the
                        // table to one interface.
                        return CommandOutput{PeerTable(*m, cli::ParseArgs(req.words).Get("interface"))};
                      },
                  .print_params = {iface},
                  .verbs =
                      {
                          {.word = {.word = "add",
                                    .params = {iface,
                                               {.key = "public-key"},
                                               {.key = "endpoint"},
                                               {.key = "allowed-address"},
                                               {.key = "allowed-ips"}}},
                           .run = [m](const CommandRequest&, const cli::Args& args) { return AddPeer(*m, args); }},
                          {.word = cli::RemoveWord({iface, {.key = "public-key"}}),
                           .run = [m](const CommandRequest&, const cli::Args& args) { return RemovePeer(*m, args); }},
                      },
                  .usage = std::string(kPeersUsage),
                  .access = cli::Access::kNotRead,
                  .denied = std::string(kPeersDenied),
              }));
  // Asks the manager anew on each call, so the offered names follow interfaces that were added or
  // removed since registration. No interfaces gives an empty list, not an absent one.
  executor.SetSupplier("wireguard-interfaces", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& i : m->ListInterfaces()) {
      out.push_back(std::move(i.name));
    }
    return out;
  });
}

// Same shape as AddWireGuardCommands: handlers hold a plain pointer, so the PPPoE manager must
// outlive their use by the executor.
void AddPPPoECommands(cli::Executor& executor, PPPoEManager& pppoe) {
  PPPoEManager* m = &pppoe;
  // Used by remove, connect and disconnect, which all pick an existing client. add takes a new
  // name and so gets no suggestions for it.
  const cli::Values names{.supplier = "pppoe-clients"};
  // The three verbs by name share PPPoEByName and pass their own word as a literal. That literal
  // selects the action, so it has to stay equal to one of the words compared there.
  executor.table()
      .Add(
          cli::MenuRow(
              {{"interface"}, {"pppoe-client"}},
              {
                  .print = [m](const CommandRequest&) { return CommandOutput{PPPoETable(*m)}; },
                  .verbs =
                      {
                          {.word = {.word = "add",
                                    .params = {{.key = "name"},
                                               {.key = "interface", .values = {.supplier = "interfaces"}},
                                               {.key = "user"},
                                               {.key = "password", .secret = true}}},
                           .run = [m](const CommandRequest&, const cli::Args& args) { return AddPPPoE(*m, args); }},
                          {.word = cli::RemoveWord({}, names),
                           .run = [m](const CommandRequest&,
                                      const cli::Args& args) { return PPPoEByName(*m, args, "remove"); }},
                          {.word = {.word = "connect", .values = names},
                           .run = [m](const CommandRequest&,
                                      const cli::Args& args) { return PPPoEByName(*m, args, "connect"); }},
                          {.word = {.word = "disconnect", .values = names},
                           .run = [m](const CommandRequest&,
                                      const cli::Args& args) { return PPPoEByName(*m, args, "disconnect"); }},
                      },
                  .usage = "Usage: /interface pppoe-client [print|add|remove|connect|disconnect]",
                  .access = cli::Access::kNotRead,
                  .denied = "Permission denied: viewer role cannot modify PPPoE",
                  .help = {{.order = 1060,
                            .level = 2,
                            .path = "/interface pppoe-client",
                            .description = "PPPoE WAN Client sessions (print, add, connect)"}},
              }));
  // Answers the lookups made through names above, with the clients as they are at the time of the
  // call.
  executor.SetSupplier("pppoe-clients", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& c : m->List()) {
      out.push_back(std::move(c.name));
    }
    return out;
  });
}

}  // namespace quenzo::vpn
