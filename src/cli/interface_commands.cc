// /interface: links and their MTU and state, 802.1Q VLANs, bridges and
// bridge ports; the sub-menus of managers this build does not have answer
// their unavailable lines.
#include <algorithm>

#include "bridge/bridge_manager.h"
#include "cli/args.h"
#include "cli/output.h"
#include "cli/shell_commands.h"
#include "core/format.h"
#include "core/strings.h"
#include "network/interfaces.h"

namespace quenzo::cli {

namespace {

constexpr std::string_view kInterfacesDenied = "Permission denied: viewer role cannot modify interfaces";

// The words after a sub-menu's verb: the parameters and positional words.
Args AfterVerb(const CommandRequest& req) { return ParseArgs(req.words.subspan(req.words.empty() ? 0 : 1)); }

// No word, or "print" / "pr" exactly as typed.
bool IsSubMenuPrint(const CommandRequest& req) {
  // Case matters here, unlike for the verbs compared later: "PRINT" goes on to the access check
  // and, if let through, ends at the sub-menu's usage line.
  return req.words.empty() || req.words[0] == "print" || req.words[0] == "pr";
}

// Expects a verb already in lower case, as the handlers pass it.
bool IsRemove(std::string_view verb) { return verb == "remove" || verb == "rem" || verb == "delete"; }

std::string InterfaceTable(network::Manager& net) {
  auto list = net.ListInterfaces();
  if (!list) {
    return ErrorLine("Error listing interfaces: ", list.error());
  }
  TableWriter t({"FLAGS", "NAME", "TYPE", "STATE", "MTU", "MAC ADDRESS", "IP ADDRESSES"});
  for (const auto& i : *list) {
    std::string addresses;
    // IPv4 addresses come before IPv6 ones, all joined in a single cell.
    for (const auto* family : {&i.ipv4, &i.ipv6}) {
      for (const auto& a : *family) {
        if (!addresses.empty()) {
          addresses += ", ";
        }
        addresses += Printable(a);
      }
    }
    // "R" stands for the state UP in any letter case; every other state, an unknown one included,
    // shows "X".
    t.AddRow({core::EqualFoldASCII(i.state, "UP") ? "R" : "X", Printable(i.name), Printable(i.type), StateCell(i.state),
              core::Sprintf("%d", i.mtu), Printable(i.mac), addresses.empty() ? "-" : addresses});
  }
  return t.Render();
}

// net may be null here, because this row is registered with a handler even without a manager. Each
// branch therefore tests it before use, and the changing verbs do so only after their usage and
// access checks, so those messages appear either way.
CommandOutput HandleInterface(network::Manager* net, const CommandRequest& req) {
  if (req.words.empty()) {
    return {net ? InterfaceTable(*net) : RedLine("Interface manager not available.")};
  }
  const std::string verb = core::ToLowerASCII(req.words[0]);
  if (verb == "print" || verb == "pr" || verb == "list" || verb == "show") {
    return {net ? InterfaceTable(*net) : RedLine("Interface manager not available.")};
  }
  if (verb == "set") {
    if (req.words.size() < 2) {
      return {RedLine("Usage: /interface set <name> mtu=<val>")};
    }
    // Access is checked within the changing verbs and not at the top, so that the print verbs
    // above stay open to a role that may only read.
    if (auto refused = req.Refused()) {
      return {*refused};
    }
    const std::string& name = req.words[1];
    // Skips the verb and the name: "set eth0 mtu=1400" leaves only "mtu=1400" to parse.
    Args args = ParseArgs(req.words.subspan(2));
    if (!args.Has("mtu")) {
      return {RedLine("Usage: /interface set <name> mtu=<val>")};
    }
    auto mtu = ParseInt(args.Get("mtu"));
    // Text that is not a number gets the same answer as one out of range; 68 and 9000 themselves
    // pass. The test also makes the narrowing to int below lossless.
    if (!mtu || *mtu < 68 || *mtu > 9000) {
      return {RedLine("Invalid MTU value (68-9000)")};
    }
    if (net == nullptr) {
      return {RedLine("Interface manager not available.")};
    }
    if (auto r = net->SetInterfaceMTU(name, static_cast<int>(*mtu)); !r) {
      return {ErrorLine("Error setting MTU: ", r.error())};
    }
    return {GreenLine(core::Sprintf("Interface %s MTU updated to %d.", Printable(name), *mtu))};
  }
  if (verb == "enable" || verb == "disable") {
    const bool up = verb == "enable";
    if (req.words.size() < 2) {
      return {RedLine(up ? "Usage: /interface enable <name>" : "Usage: /interface disable <name>")};
    }
    if (auto refused = req.Refused()) {
      return {*refused};
    }
    if (net == nullptr) {
      return {RedLine("Interface manager not available.")};
    }
    const std::string& name = req.words[1];
    if (auto r = net->SetInterfaceState(name, up); !r) {
      return {ErrorLine("Error: ", r.error())};
    }
    return {GreenLine(core::Sprintf(up ? "Interface %s enabled successfully." : "Interface %s disabled successfully.",
                                    Printable(name)))};
  }
  return {RedLine("Unknown interface subcommand: " + Printable(verb))};
}

// Takes a reference because the row gets this handler only when the manager exists.
CommandOutput HandleVLAN(network::Manager& net, const CommandRequest& req) {
  if (IsSubMenuPrint(req)) {
    auto list = net.ListVLANs();
    if (!list) {
      return {ErrorLine("Error: ", list.error())};
    }
    TableWriter t({"#", "NAME", "VLAN-ID", "INTERFACE", "MTU", "STATE"});
    // The number is a row label counted from 0 for this listing; removal goes by name, not by this
    // number.
    int n = 0;
    for (const auto& v : *list) {
      t.AddRow({core::Sprintf("%d", n++), Printable(v.name), core::Sprintf("%d", v.vlan_id), Printable(v.parent_name),
                core::Sprintf("%d", v.mtu), StateCell(v.state)});
    }
    return {t.Render()};
  }
  // One check covers all that is not printing, so a refused role gets the denial even for an
  // unknown verb. From here on words[0] exists, since an empty list counted as print.
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  const std::string verb = core::ToLowerASCII(req.words[0]);
  const Args args = AfterVerb(req);
  if (verb == "add") {
    // Both spellings are read; "vlan-id" wins unless it is absent or empty.
    std::string id_text = args.NonEmpty("vlan-id").value_or(args.Get("vlan_id"));
    auto id = ParseInt(id_text);
    // 802.1Q reserves the ids 0 and 4095, so 1 to 4094 remain.
    if (!id || *id < 1 || *id > 4094) {
      return {RedLine("Invalid vlan-id (1-4094)")};
    }
    auto parent = args.NonEmpty("interface");
    if (!parent) {
      return {RedLine("Missing parent interface (interface=...)")};
    }
    network::CreateVLANRequest create;
    create.parent_name = *parent;
    create.vlan_id = static_cast<int>(*id);
    // Without a name the link is called after its parent and id: interface=eth0 vlan-id=100 gives
    // "eth0.100". The success line prints this field, so the user learns the name that was chosen.
    create.name = args.NonEmpty("name").value_or(core::Sprintf("%s.%d", *parent, *id));
    create.auto_up = true;
    if (auto r = net.CreateVLAN(create); !r) {
      return {ErrorLine("Error creating VLAN: ", r.error())};
    }
    return {GreenLine(core::Sprintf("VLAN interface %s created.", Printable(create.name)))};
  }
  if (IsRemove(verb)) {
    // The name must be a bare word: "remove name=v1" has no positional word and gets the usage
    // line.
    if (args.positional.empty()) {
      return {RedLine("Usage: /interface vlan remove <name>")};
    }
    const std::string name = args.First();
    if (auto r = net.DeleteVLAN(name); !r) {
      return {ErrorLine("Error deleting VLAN: ", r.error())};
    }
    return {GreenLine(core::Sprintf("VLAN %s removed.", Printable(name)))};
  }
  return {RedLine("Usage: /interface vlan [print|add|remove]")};
}

// The id of the bridge a word names: a bridge with that id, else the first
// in listing order with that name, else the word itself.
std::string BridgeIdOf(bridge::BridgeManager& bridges, const std::string& word) {
  // Ids are searched in a pass of their own so that an id wins over an equal name. With bridge A
  // (id "1", name "2") listed before bridge B (id "2"), the word "2" gives B; a single loop
  // testing both would stop at A.
  auto list = bridges.ListBridges();
  for (const auto& b : list) {
    if (b.id == word) {
      return b.id;
    }
  }
  for (const auto& b : list) {
    if (b.name == word) {
      return b.id;
    }
  }
  // An unmatched word is passed on, so it is the manager's own call that answers for an unknown
  // bridge.
  return word;
}

CommandOutput HandleBridge(bridge::BridgeManager* bridges, const CommandRequest& req) {
  if (bridges == nullptr) {
    // Every verb needs the manager; printing is where it is usually noticed.
    return {RedLine("Bridge manager not available.")};
  }
  if (IsSubMenuPrint(req)) {
    TableWriter t({"FLAGS", "NAME", "MTU", "MAC-ADDRESS", "RUNNING", "PORTS"});
    for (const auto& b : bridges->ListBridges()) {
      // The flag tells only whether the bridge is disabled, so an enabled bridge that is not
      // running shows "R" next to "false".
      t.AddRow({b.disabled ? "X" : "R", Printable(b.name), core::Sprintf("%d", b.mtu), Printable(b.mac_address),
                b.running ? "true" : "false", core::Sprintf("%d", b.ports_count)});
    }
    return {t.Render()};
  }
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  const std::string verb = core::ToLowerASCII(req.words[0]);
  const Args args = AfterVerb(req);
  if (verb == "add") {
    auto name = args.NonEmpty("name");
    if (!name) {
      return {RedLine("Usage: /interface bridge add name=<name>")};
    }
    // Only the name is filled in; the other fields go to the manager with the struct's defaults.
    bridge::BridgeInstance b;
    b.name = *name;
    if (auto r = bridges->SaveBridge(b); !r) {
      return {ErrorLine("Error adding bridge: ", r.error())};
    }
    return {GreenLine(core::Sprintf("Bridge %s added.", Printable(*name)))};
  }
  if (IsRemove(verb)) {
    if (args.positional.empty()) {
      return {RedLine("Usage: /interface bridge remove <id|name>")};
    }
    const std::string word = args.First();
    // The word is turned into an id for the manager, but the messages repeat what the user typed.
    if (auto r = bridges->DeleteBridge(BridgeIdOf(*bridges, word)); !r) {
      return {ErrorLine("Error deleting bridge: ", r.error())};
    }
    return {GreenLine(core::Sprintf("Bridge %s removed.", Printable(word)))};
  }
  if (verb == "enable" || verb == "disable") {
    // The flag passed to SetBridgeState means disabled, the reverse of the one HandleInterface
    // passes to SetInterfaceState, which is true for enable.
    const bool disable = verb == "disable";
    if (args.positional.empty()) {
      return {RedLine(disable ? "Usage: /interface bridge disable <id|name>"
                              : "Usage: /interface bridge enable <id|name>")};
    }
    const std::string word = args.First();
    if (auto r = bridges->SetBridgeState(BridgeIdOf(*bridges, word), disable); !r) {
      return {ErrorLine("Error: ", r.error())};
    }
    return {GreenLine(core::Sprintf(disable ? "Bridge %s disabled." : "Bridge %s enabled.", Printable(word)))};
  }
  // "port" is listed although it has no branch here: those lines belong to the row with the longer
  // path, handled by HandleBridgePort.
  return {RedLine("Usage: /interface bridge [print|add|remove|enable|disable|port]")};
}

CommandOutput HandleBridgePort(bridge::BridgeManager& bridges, const CommandRequest& req) {
  if (IsSubMenuPrint(req)) {
    TableWriter t({"FLAGS", "INTERFACE", "BRIDGE", "STATUS", "PVID"});
    for (const auto& p : bridges.ListPorts()) {
      // "H" marks a port that is not disabled, whatever its status column says.
      t.AddRow({p.disabled ? "X" : "H", Printable(p.interface), Printable(p.bridge), Printable(p.status),
                core::Sprintf("%d", p.pvid)});
    }
    return {t.Render()};
  }
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  const std::string verb = core::ToLowerASCII(req.words[0]);
  const Args args = AfterVerb(req);
  if (verb == "add") {
    auto br = args.NonEmpty("bridge");
    auto iface = args.NonEmpty("interface");
    // Both parameters are required, and an empty value counts as missing. The bridge is stored as
    // typed, without the lookup by BridgeIdOf.
    if (!br || !iface) {
      return {RedLine("Usage: /interface bridge port add bridge=<bridge> interface=<iface>")};
    }
    bridge::BridgePort p;
    p.bridge = *br;
    p.interface = *iface;
    if (auto r = bridges.SavePort(p); !r) {
      return {ErrorLine("Error adding bridge port: ", r.error())};
    }
    return {GreenLine(core::Sprintf("Port %s attached to bridge %s.", Printable(*iface), Printable(*br)))};
  }
  if (IsRemove(verb)) {
    if (args.positional.empty()) {
      return {RedLine("Usage: /interface bridge port remove <id>")};
    }
    // The word goes to DeletePort unchanged; unlike for bridges, no name is looked up.
    const std::string id = args.First();
    if (auto r = bridges.DeletePort(id); !r) {
      return {ErrorLine("Error: ", r.error())};
    }
    return {GreenLine(core::Sprintf("Bridge port %s removed.", Printable(id)))};
  }
  return {RedLine("Usage: /interface bridge port [print|add|remove]")};
}

}  // namespace

// The handlers and the supplier keep plain pointers to the managers, so the managers must outlive
// the last command and the last Tab. The struct m itself is not kept.
void RegisterInterfaceCommands(Executor& executor, const ShellManagers& m) {
  auto& table = executor.table();
  network::Manager* net = m.interfaces;
  bridge::BridgeManager* bridges = m.bridges;

  // Execute does not test access itself: the handler has to call req.Refused() before it changes
  // anything, or the access level given here has no effect.
  table.Add({.path = {{"interface"}},
             .handler = [net](const CommandRequest& req) { return HandleInterface(net, req); },
             .access = Access::kNotRead,
             .denied = std::string(kInterfacesDenied)});

  CommandRow vlan{.path = {{"interface"}, {"vlan"}},
                  .access = Access::kNotRead,
                  .denied = "Permission denied: viewer role cannot modify VLANs",
                  .unavailable = "Interface manager not available."};
  // Without a manager the row stays without a handler, so Execute answers with the unavailable
  // line and the completion tree leaves the row out.
  if (net != nullptr) {
    vlan.handler = [net](const CommandRequest& req) { return HandleVLAN(*net, req); };
  }
  table.Add(std::move(vlan));

  // This row has a handler even when bridges is null, so Tab still offers "bridge" and
  // HandleBridge itself reports the missing manager.
  table.Add({.path = {{"interface"}, {"bridge"}},
             .handler = [bridges](const CommandRequest& req) { return HandleBridge(bridges, req); },
             .access = Access::kNotRead,
             .denied = "Permission denied: viewer role cannot modify bridge"});
  CommandRow port{.path = {{"interface"}, {"bridge"}, {"port"}},
                  .access = Access::kNotRead,
                  .denied = "Permission denied: viewer role cannot modify bridge ports",
                  .unavailable = "Bridge manager not available."};
  // HandleBridgePort takes a reference, so the pointer is followed only behind this test.
  if (bridges != nullptr) {
    port.handler = [bridges](const CommandRequest& req) { return HandleBridgePort(*bridges, req); };
  }
  table.Add(std::move(port));

  // Their managers come with other areas, which replace these rows.
  table.Add({.path = {{"interface"}, {"wireguard"}}, .unavailable = "WireGuard subsystem not available."});
  table.Add({.path = {{"interface"}, {"eoip"}}, .unavailable = "EoIP subsystem not available."});
  table.Add({.path = {{"interface"}, {"vrrp"}}, .unavailable = "VRRP subsystem not available."});
  table.Add({.path = {{"interface"}, {"pppoe-client"}}, .unavailable = "PPPoE subsystem not available."});

  // Without the manager no supplier is registered, and Supply then answers the name with an empty
  // list.
  if (net != nullptr) {
    executor.SetSupplier(Supplier::kInterfaceNames, [net]() -> std::optional<std::vector<std::string>> {
      auto list = net->ListInterfaces();
      if (!list) {
        // A failed listing is told apart from one without interfaces: nullopt makes Supply use the
        // fallback. None is given here, so Tab then offers no names.
        return std::nullopt;
      }
      std::vector<std::string> names;
      names.reserve(list->size());
      for (auto& i : *list) {
        // The names can be moved out because the list is a local result that is dropped on return.
        names.push_back(std::move(i.name));
      }
      return names;
    });
  }
}

}  // namespace quenzo::cli
