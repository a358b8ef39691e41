// Drives the bridge manager inside a lab sandbox, one operation per run:
//
//   bridge_lab_tool OP [ARGS...]
//
// Every run builds the manager exactly as the daemon does at start (the real
// runner and netlink, /etc/norvane-router/bridge.json and /sys), so each run
// also loads the stored records and applies them again. It prints the result
// as JSON: the listing, {"success":true}, or {"error":"..."} with exit status 1.
// Refuses to run outside a sandbox (the lab marks its own host names).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_manager.h"
#include "core/json.h"

namespace {

using quenzo::bridge::BridgeInstance;
using quenzo::bridge::BridgeManager;
using quenzo::bridge::BridgePort;
using quenzo::bridge::BridgeVLAN;
using quenzo::core::json::Value;

int Print(const Value& v, int status = 0) {
  std::fputs(quenzo::core::json::DumpBody(v).c_str(), stdout);
  return status;
}

int Answer(const quenzo::core::Result<void>& r) {
  if (!r) {
    return Print(Value{{"error", r.error().Message()}}, 1);
  }
  return Print(Value{{"success", true}});
}

// A save answers the id the record is stored under, as the API does.
template <class T>
int SaveFromJSON(std::string_view text, quenzo::core::Result<std::string> (BridgeManager::*save)(T), BridgeManager& m) {
  auto rec = quenzo::core::json::Decode<T>(text);
  if (!rec) {
    return Print(Value{{"error", rec.error().Message()}}, 2);
  }
  auto stored = (m.*save)(std::move(*rec));
  if (!stored) {
    return Print(Value{{"error", stored.error().Message()}}, 1);
  }
  return Print(Value{{"id", *stored}, {"success", true}});
}

int Usage() {
  std::fputs(
      "usage: bridge_lab_tool OP [ARGS]\n"
      "  save-bridge|save-port|save-vlan JSON\n"
      "  delete-bridge|delete-port|delete-vlan ID\n"
      "  set-bridge-state|set-port-state|set-vlan-state ID 0|1\n"
      "  add-ip|del-ip ID-OR-NAME CIDR\n"
      "  list-bridges|list-ports|list-vlans|summary|sync\n"
      "  list-hosts [BRIDGE] | flush BRIDGE | rename OLD NEW\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("bridge_lab_tool: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  if (argc < 2) {
    return Usage();
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string& op = args[0];
  auto arg = [&](std::size_t i) -> std::string { return i < args.size() ? args[i] : std::string(); };

  BridgeManager m;  // loads and applies bridge.json, as at daemon start

  if (op == "sync") {
    return Print(Value{{"success", true}});
  }
  if (op == "save-bridge") {
    return SaveFromJSON<BridgeInstance>(arg(1), &BridgeManager::SaveBridge, m);
  }
  if (op == "save-port") {
    return SaveFromJSON<BridgePort>(arg(1), &BridgeManager::SavePort, m);
  }
  if (op == "save-vlan") {
    return SaveFromJSON<BridgeVLAN>(arg(1), &BridgeManager::SaveVLAN, m);
  }
  if (op == "delete-bridge") {
    return Answer(m.DeleteBridge(arg(1)));
  }
  if (op == "delete-port") {
    return Answer(m.DeletePort(arg(1)));
  }
  if (op == "delete-vlan") {
    return Answer(m.DeleteVLAN(arg(1)));
  }
  if (op == "set-bridge-state") {
    return Answer(m.SetBridgeState(arg(1), arg(2) == "1"));
  }
  if (op == "set-port-state") {
    return Answer(m.SetPortState(arg(1), arg(2) == "1"));
  }
  if (op == "set-vlan-state") {
    return Answer(m.SetVLANState(arg(1), arg(2) == "1"));
  }
  if (op == "add-ip") {
    return Answer(m.AddBridgeIP(arg(1), arg(2)));
  }
  if (op == "del-ip") {
    return Answer(m.DeleteBridgeIP(arg(1), arg(2)));
  }
  if (op == "list-bridges") {
    return Print(quenzo::core::json::ToValue(m.ListBridges()));
  }
  if (op == "list-ports") {
    return Print(quenzo::core::json::ToValue(m.ListPorts()));
  }
  if (op == "list-vlans") {
    return Print(quenzo::core::json::ToValue(m.ListVLANs()));
  }
  if (op == "summary") {
    return Print(quenzo::core::json::ToValue(m.GetSummary()));
  }
  if (op == "list-hosts") {
    auto hosts = m.ListHosts(arg(1));
    if (!hosts) {
      return Print(Value{{"error", hosts.error().Message()}}, 1);
    }
    return Print(quenzo::core::json::ToValue(*hosts));
  }
  if (op == "flush") {
    return Answer(m.FlushHosts(arg(1)));
  }
  if (op == "rename") {
    return Answer(m.RenameInterface(arg(1), arg(2)));
  }
  return Usage();
}
