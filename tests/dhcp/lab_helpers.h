// Lab helpers shared by the DHCP and DNS lab tests: what the router's and
// the peers' sandboxes hold (links, leases, names asked with dig); peer
// sandboxes run dhclient, dnsmasq and dig.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dhcplab {

using core::json::Value;
using namespace std::chrono_literals;

using lab::Json;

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

// `dig +short` of one name and type at a server, from inside a sandbox;
// nullopt when no answer came at all.
inline std::optional<std::string> Dig(const lab::Sandbox& box, const std::string& server, const std::string& name,
                                      const std::string& type = "A") {
  auto r = box.Exec({"dig", "+short", "+time=2", "+tries=1", "@" + server, name, type});
  if (!r.Ok()) {
    return std::nullopt;
  }
  return Trim(r.output);
}

// How often needle occurs in text.
inline std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace quenzo::dhcplab
