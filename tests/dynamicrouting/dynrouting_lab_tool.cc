// Drives the dynamic routing manager inside a lab sandbox, one operation per
// run:
//
//   dynrouting_lab_tool [--timeout-ms N] OP [ARGS...]
//
// Every run builds the manager as the daemon does at start (the real runner,
// /etc/norvane-router/routing/dynamic.json, /etc/bird), so each run also
// loads the stored description and installs and reloads the routing daemon's
// configuration. It prints the result as JSON: the record or list,
// {"success":true,"record":...}, or {"error":"..."} with exit status 1.
// --timeout-ms sets the time-out of every daemon command.
//
//   dynrouting_lab_tool silent-socket PATH
// listens on a unix socket at PATH and accepts connections without ever
// answering (a control socket that does not respond); runs until killed.
//
// Refuses to run outside a sandbox (the lab marks its own host names).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "dynamicrouting/manager.h"

namespace {

using quenzo::core::json::Value;
using quenzo::dynamicrouting::Manager;
namespace dr = quenzo::dynamicrouting;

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

// Decodes the record, saves it (the manager completes it) and prints it as stored.
template <class T>
int Save(std::string_view text, const std::function<quenzo::core::Result<void>(T&)>& save) {
  auto rec = quenzo::core::json::Decode<T>(text);
  if (!rec) {
    return Print(Value{{"error", rec.error().Message()}}, 2);
  }
  auto r = save(*rec);
  if (!r) {
    return Print(Value{{"error", r.error().Message()}}, 1);
  }
  return Print(Value{{"success", true}, {"record", quenzo::core::json::ToValue(*rec)}});
}

[[noreturn]] void SilentSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("silent-socket");
    std::exit(1);
  }
  std::fprintf(stderr, "listening on %s\n", path.c_str());
  std::vector<int> held;  // accepted and never answered nor closed
  while (true) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) {
      held.push_back(c);
    }
  }
}

int Usage() {
  std::fputs(
      "usage: dynrouting_lab_tool [--timeout-ms N] OP [ARGS]\n"
      "  sync | summary | get-bgp-instance | list-peers | list-networks | bgp-routes\n"
      "  list-ospf-instances | list-areas | list-templates | list-filters | list-community-lists | list-as-lists\n"
      "  ospf-interfaces | ospf-neighbors | ospf-lsa | ospf-routes\n"
      "  update-bgp-instance|save-peer|save-network|save-ospf-instance|save-area|save-range|save-template|\n"
      "    save-filter|save-community-list|save-as-list JSON\n"
      "  delete-peer|delete-network|delete-filter ID\n"
      "  set-peer-state|set-template-state|set-filter-state ID 0|1\n"
      "  silent-socket PATH\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("dynrouting_lab_tool: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  dr::ManagerOptions options;
  if (args.size() >= 2 && args[0] == "--timeout-ms") {
    options.command_timeout = std::chrono::milliseconds(std::atoi(args[1].c_str()));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    return Usage();
  }
  const std::string& op = args[0];
  auto arg = [&](std::size_t i) -> std::string { return i < args.size() ? args[i] : std::string(); };
  if (op == "silent-socket") {
    SilentSocket(arg(1));
  }

  Manager m(quenzo::host::DefaultRunner(), options);  // loads and applies, as at daemon start
  using quenzo::core::json::ToValue;

  const std::map<std::string, std::function<int()>> ops = {
      {"sync",
       [&] {
         return Print(Value{{"success", true}});
       }},
      {"summary", [&] { return Print(ToValue(m.GetSummary())); }},
      {"get-bgp-instance", [&] { return Print(ToValue(m.GetBGPInstance())); }},
      {"list-peers", [&] { return Print(ToValue(m.ListBGPPeers())); }},
      {"list-networks", [&] { return Print(ToValue(m.ListBGPNetworks())); }},
      {"bgp-routes",
       [&] {
         // Empty when the listing fails.
         std::vector<dr::BGPRoute> routes;
         if (!m.ForEachBGPRoute([&routes](dr::BGPRoute&& r) { routes.push_back(std::move(r)); })) {
           routes.clear();
         }
         return Print(ToValue(routes));
       }},
      {"list-ospf-instances", [&] { return Print(ToValue(m.ListOSPFInstances())); }},
      {"list-areas", [&] { return Print(ToValue(m.ListOSPFAreas())); }},
      {"list-templates", [&] { return Print(ToValue(m.ListOSPFInterfaces())); }},
      {"list-filters", [&] { return Print(ToValue(m.ListRoutingFilters())); }},
      {"list-community-lists", [&] { return Print(ToValue(m.ListCommunityLists())); }},
      {"list-as-lists", [&] { return Print(ToValue(m.ListASLists())); }},
      {"ospf-interfaces", [&] { return Print(ToValue(m.GetOSPFInterfacesLive())); }},
      {"ospf-neighbors", [&] { return Print(ToValue(m.GetOSPFNeighbors())); }},
      {"ospf-lsa", [&] { return Print(ToValue(m.GetOSPFLSA())); }},
      {"ospf-routes", [&] { return Print(ToValue(m.GetOSPFRoutes())); }},
      {"update-bgp-instance",
       [&] { return Save<dr::BGPInstance>(arg(1), [&](dr::BGPInstance& i) { return m.UpdateBGPInstance(i); }); }},
      {"save-peer", [&] { return Save<dr::BGPPeer>(arg(1), [&](dr::BGPPeer& p) { return m.SaveBGPPeer(p); }); }},
      {"save-network",
       [&] { return Save<dr::BGPNetwork>(arg(1), [&](dr::BGPNetwork& n) { return m.SaveBGPNetwork(n); }); }},
      {"save-ospf-instance",
       [&] { return Save<dr::OSPFInstance>(arg(1), [&](dr::OSPFInstance& i) { return m.SaveOSPFInstance(i); }); }},
      {"save-area", [&] { return Save<dr::OSPFArea>(arg(1), [&](dr::OSPFArea& a) { return m.SaveOSPFArea(a); }); }},
      {"save-range",
       [&] { return Save<dr::OSPFAreaRange>(arg(1), [&](dr::OSPFAreaRange& r) { return m.SaveOSPFAreaRange(r); }); }},
      {"save-template",
       [&] { return Save<dr::OSPFInterface>(arg(1), [&](dr::OSPFInterface& t) { return m.SaveOSPFInterface(t); }); }},
      {"save-filter",
       [&] {
         return Save<dr::RoutingFilterRule>(arg(1), [&](dr::RoutingFilterRule& r) { return m.SaveRoutingFilter(r); });
       }},
      {"save-community-list",
       [&] {
         return Save<dr::RoutingFilterCommunityList>(
             arg(1), [&](dr::RoutingFilterCommunityList& l) { return m.SaveCommunityList(l); });
       }},
      {"save-as-list",
       [&] {
         return Save<dr::RoutingFilterASList>(arg(1), [&](dr::RoutingFilterASList& l) { return m.SaveASList(l); });
       }},
      {"delete-peer", [&] { return Answer(m.DeleteBGPPeer(arg(1))); }},
      {"delete-network", [&] { return Answer(m.DeleteBGPNetwork(arg(1))); }},
      {"delete-filter", [&] { return Answer(m.DeleteRoutingFilter(arg(1))); }},
      {"set-peer-state", [&] { return Answer(m.SetBGPPeerState(arg(1), arg(2) == "1")); }},
      {"set-template-state", [&] { return Answer(m.SetOSPFInterfaceState(arg(1), arg(2) == "1")); }},
      {"set-filter-state", [&] { return Answer(m.SetRoutingFilterState(arg(1), arg(2) == "1")); }},
  };
  auto it = ops.find(op);
  return it == ops.end() ? Usage() : it->second();
}
