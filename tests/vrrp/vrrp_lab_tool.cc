// Drives the VRRP manager inside a lab sandbox, one operation per run:
//
//   vrrp_lab_tool start | list | summary | save JSON | delete ID | toggle ID 0|1
//
// Every run builds the manager as the daemon does (real runner and netlink,
// /etc/norvane-router/vrrp.json, /etc/keepalived/keepalived.conf, the notify
// script and /run/norvane-router/vrrp); "start" then applies the stored
// instances as the daemon's start-up does. It prints the result as JSON:
// the listing, the stored instance, {"success":true}, or {"error":"..."}
// with exit status 1. Refuses to run outside a sandbox.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "vrrp/vrrp_manager.h"

namespace {

using quenzo::core::json::Value;

int Print(const std::string& body, int status = 0) {
  std::fputs(body.c_str(), stdout);
  return status;
}

int Answer(const quenzo::core::Result<void>& r) {
  if (!r) {
    return Print(quenzo::core::json::DumpBody(Value{{"error", r.error().Message()}}), 1);
  }
  return Print(quenzo::core::json::DumpBody(Value{{"success", true}}));
}

}  // namespace

int main(int argc, char** argv) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("vrrp_lab_tool: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::string op = arg(0);
  quenzo::vrrp::Manager m;
  if (op == "start") {
    m.ApplyAtStart();
    return Answer({});
  }
  if (op == "list") {
    return Print(quenzo::core::json::EncodeBody(m.List()));
  }
  if (op == "summary") {
    return Print(quenzo::core::json::EncodeBody(m.GetSummary()));
  }
  if (op == "save") {
    auto inst = quenzo::core::json::Decode<quenzo::vrrp::VRRPInstance>(arg(1));
    if (!inst) {
      return Print(quenzo::core::json::DumpBody(Value{{"error", inst.error().Message()}}), 2);
    }
    auto saved = m.Save(*inst);
    if (!saved) {
      return Print(quenzo::core::json::DumpBody(Value{{"error", saved.error().Message()}}), 1);
    }
    return Print(quenzo::core::json::EncodeBody(*saved));
  }
  if (op == "delete") {
    return Answer(m.Delete(arg(1)));
  }
  if (op == "toggle") {
    return Answer(m.ToggleState(arg(1), arg(2) == "1"));
  }
  std::fputs("usage: vrrp_lab_tool start|list|summary|save JSON|delete ID|toggle ID 0|1\n", stderr);
  return 2;
}
