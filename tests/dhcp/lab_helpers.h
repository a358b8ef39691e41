// Lab helpers shared by the DHCP and DNS lab tests: the router sandbox runs
// the real daemon, reached over HTTP with an administrator's session; peer
// sandboxes run dhclient, dnsmasq and dig.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dhcplab {

using core::json::Value;
using namespace std::chrono_literals;

constexpr int kPort = 8080;
constexpr const char* kAdminPassword = "lab-admin-pass-1";

inline Value Json(const lab::HttpResponse& r) {
  auto v = core::json::Parse(r.body);
  return v ? *v : Value();
}

// The daemon in a router sandbox, logged in as the administrator. Declare
// after its sandbox; destroying it stops the daemon (its dhclients and
// dnsmasq run on, as they do when the service stops).
class Router {
 public:
  explicit Router(lab::Sandbox& box)
      : box_(box),
        daemon_(box,
                lab::DaemonOptions{.args = {"-addr", ":8080"}, .env = {{"NORVANE_ADMIN_PASSWORD", kAdminPassword}}}) {
    // Start-up restarts dnsmasq twice (DHCP servers, then DNS) before the
    // listener opens.
    if (!daemon_.WaitForPort(kPort, 60s)) {
      return;
    }
    auto r = box_.Http("POST", kPort, "/api/auth/login",
                       core::json::DumpBody(Value{{"username", "admin"}, {"password", kAdminPassword}}),
                       {{"Content-Type", "application/json"}});
    token_ = Json(r).value("token", "");
  }

  bool ready() const { return !token_.empty(); }
  lab::Daemon& daemon() { return daemon_; }

  lab::HttpResponse Do(std::string_view method, std::string_view path, std::string_view body = {}) const {
    lab::Headers h = {{"Authorization", "Bearer " + token_}};
    if (!body.empty()) {
      h.emplace_back("Content-Type", "application/json");
    }
    // A change waits for dnsmasq's check and restart.
    return box_.Http(method, kPort, path, body, h, 60s);
  }
  Value Get(std::string_view path) const { return Json(Do("GET", path)); }

 private:
  lab::Sandbox& box_;
  lab::Daemon daemon_;
  std::string token_;
};

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// The sandbox's file, or "<missing>".
inline std::string Slurp(const lab::Sandbox& box, const std::string& path) {
  return box.ReadFile(path).value_or("<missing>");
}

// The hardware address of a link inside the sandbox.
inline std::string MACOf(const lab::Sandbox& box, const std::string& ifname) {
  return Trim(Slurp(box, "/sys/class/net/" + ifname + "/address"));
}

// The listed record whose member `key` has `value`, or null.
inline Value FindBy(const Value& list, const std::string& key, const std::string& value) {
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.value(key, "") == value) {
        return e;
      }
    }
  }
  return Value();
}

// A dhclient of a peer host: tries once (at most `timeout` seconds) with
// files of its own named by tag; stays running when it got a lease. Returns
// dhclient's exit status (0: bound, 2: no lease).
inline int PeerDhclient(const lab::Sandbox& box, const std::string& ifname, const std::string& tag, int timeout = 10) {
  box.WriteFile("/run/" + tag + ".conf",
                "timeout " + std::to_string(timeout) +
                    ";\nrequest subnet-mask, broadcast-address, routers, domain-name-servers;\n");
  lab::ExecOptions opts;
  opts.timeout = std::chrono::seconds(timeout + 30);
  return box
      .Exec({"dhclient", "-1", "-4", "-cf", "/run/" + tag + ".conf", "-pf", "/run/" + tag + ".pid", "-lf",
             "/var/lib/dhcp/" + tag + ".leases", ifname},
            opts)
      .exit;
}

// Releases the peer's lease and ends its dhclient.
inline void PeerRelease(const lab::Sandbox& box, const std::string& ifname, const std::string& tag) {
  box.Exec({"dhclient", "-r", "-4", "-cf", "/run/" + tag + ".conf", "-pf", "/run/" + tag + ".pid", "-lf",
            "/var/lib/dhcp/" + tag + ".leases", ifname});
}

inline std::string PeerLease(const lab::Sandbox& box, const std::string& tag) {
  return Slurp(box, "/var/lib/dhcp/" + tag + ".leases");
}

// The address of the last lease in a dhclient lease file, or "".
inline std::string LeasedAddress(const std::string& leases) {
  const std::string key = "fixed-address ";
  auto at = leases.rfind(key);
  if (at == std::string::npos) {
    return "";
  }
  auto end = leases.find(';', at);
  return leases.substr(at + key.size(), end - at - key.size());
}

// The IPv4 addresses of a link inside the sandbox ("10.0.0.1/24").
inline std::vector<std::string> IPv4Of(const lab::Sandbox& box, const std::string& ifname) {
  std::vector<std::string> out;
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  auto r = box.Exec({"ip", "-j", "-4", "addr", "show", "dev", ifname}, opts);
  if (auto v = core::json::Parse(r.output); v && v->is_array()) {
    for (const auto& l : *v) {
      for (const auto& a : l.value("addr_info", Value::array())) {
        out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
      }
    }
  }
  return out;
}

}  // namespace quenzo::dhcplab
