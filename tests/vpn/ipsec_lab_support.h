// What the IPsec lab tests share: two sites joined by veth with a network
// to protect on each side's loopback, the peer's charon configured by hand
// for the router's tunnel "site b", and that tunnel as the API takes it.
//
//   router (daemon)  wan0 192.0.2.1 ---- 192.0.2.2 eth0  peer
//   10.1.0.0/24 on the router's loopback, 10.2.0.0/24 on the peer's
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::vpn::lab_support {

// The element of a listing whose "name" is name; null when none is.
inline core::json::Value Named(const core::json::Value& list, const std::string& name) {
  for (const core::json::Value& v : list) {
    if (v.value("name", "") == name) {
      return v;
    }
  }
  return core::json::Value();
}

// The veth between the two sites and the networks a site-to-site tunnel
// protects.
inline void JoinSites(const lab::Sandbox& router, lab::Sandbox& peer) {
  EXPECT_TRUE(router.Link("wan0", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
  EXPECT_TRUE(router.Exec({"ip", "addr", "add", "10.1.0.1/24", "dev", "lo"}).Ok());
  EXPECT_TRUE(peer.Exec({"ip", "addr", "add", "10.2.0.1/24", "dev", "lo"}).Ok());
}

// The peer's charon, configured by hand for the router's tunnel "site b"
// between 10.1.0.0/24 (router) and 10.2.0.0/24 (peer).
inline void ConfigurePeerCharon(const lab::Sandbox& peer) {
  ASSERT_TRUE(peer.Exec({"systemctl", "start", "strongswan"}).Ok());
  ASSERT_TRUE(peer.WriteFile("/etc/swanctl/conf.d/peer.conf",
                             "connections {\n  router {\n    local_addrs = 192.0.2.2\n    remote_addrs = 192.0.2.1\n"
                             "    local {\n      auth = psk\n    }\n    remote {\n      auth = psk\n    }\n"
                             "    children {\n      nets {\n        local_ts = 10.2.0.0/24\n"
                             "        remote_ts = 10.1.0.0/24\n        esp_proposals = aes256-sha256-modp2048\n"
                             "      }\n    }\n  }\n}\nsecrets {\n  ike-router {\n    id = 192.0.2.1\n"
                             "    secret = \"lab \\\"site\\\" key #1\"\n  }\n}\n",
                             0600));
  auto loaded = peer.Exec({"swanctl", "--load-all"});
  ASSERT_TRUE(loaded.Ok()) << loaded.Describe();
}

inline const core::json::Value kSiteB{{"name", "site b"},
                                      {"local_addrs", "192.0.2.1"},
                                      {"remote_addrs", "192.0.2.2"},
                                      {"preshared_key", "lab \"site\" key #1"},
                                      {"local_subnet", "10.1.0.0/24"},
                                      {"remote_subnet", "10.2.0.0/24"},
                                      {"esp_proposals", "aes256-sha256-modp2048"}};

}  // namespace quenzo::vpn::lab_support
