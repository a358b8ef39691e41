// The peers of the dynamic routing lab tests: two sandboxes running the
// routing daemon with fixed configurations (P1 over eBGP with TCP-MD5, P2
// over iBGP and OSPF), and what the tests read of a sandbox's kernel.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::dynamicrouting::labpeers {

using core::json::Value;
using lab::Sandbox;

constexpr const char* kBirdConf = "/etc/bird/bird.conf";

// The sandbox's main-table routes (`ip -j route`).
inline Value KernelRoutes(const Sandbox& box) {
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  auto r = box.Exec({"ip", "-j", "route", "show", "table", "main"}, opts);
  auto v = core::json::Parse(r.output);
  return v ? *v : Value::array();
}

// Writes the routing daemon's configuration, has it checked and starts it.
inline void StartBird(const Sandbox& box, const std::string& conf) {
  ASSERT_TRUE(box.WriteFile(kBirdConf, conf, 0640));
  auto check = box.Exec({"bird", "-p", "-c", kBirdConf});
  ASSERT_TRUE(check.Ok()) << check.Describe();
  auto start = box.Exec({"systemctl", "start", "bird"});
  ASSERT_TRUE(start.Ok()) << start.Describe();
}

constexpr const char* kP1Conf = R"(log stderr all;
router id 10.255.0.2;
protocol device { scan time 10; }
protocol direct { ipv4; }
protocol static nets {
    ipv4;
    route 172.16.1.0/24 blackhole { bgp_community.add((65002, 100)); };
    route 172.16.3.0/24 blackhole { bgp_path.prepend(65099); };
    route 172.16.10.0/25 blackhole;
    route 172.16.20.0/24 blackhole;
    route 172.16.30.0/24 blackhole;
}
protocol bgp r {
    local 10.0.1.2 as 65002;
    neighbor 10.0.1.1 as 65001;
    password "s3cret";
    connect delay time 1;
    connect retry time 1;
    error wait time 1, 2;
    ipv4 { import all; export where proto = "nets"; };
}
)";

constexpr const char* kP2Conf = R"(log stderr all;
router id 10.255.0.3;
protocol device { scan time 10; }
protocol direct { ipv4; }
protocol static nets {
    ipv4;
    route 172.16.2.0/24 blackhole;
    route 172.16.20.0/24 blackhole;
}
protocol bgp r {
    local 10.0.2.2 as 65001;
    neighbor 10.0.2.1 as 65001;
    connect delay time 1;
    connect retry time 1;
    error wait time 1, 2;
    ipv4 { import all; export where proto = "nets"; next hop self; };
}
protocol ospf v2 o {
    ipv4 { import all; export none; };
    area 0.0.0.0 {
        stubnet 172.16.22.0/24;
        interface "eth0" {
            hello 1; dead 4; type broadcast;
            authentication cryptographic; password "ospfkey";
        };
    };
}
)";

}  // namespace quenzo::dynamicrouting::labpeers
