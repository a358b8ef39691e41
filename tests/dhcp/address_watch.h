// Watching a sandbox's IPv4 address changes as they happen.
//
// Once a lease is released the client's sync pass may start dhclient again
// and bind before a test looks at the link, so "no address now" is a race.
// What a release does is visible as an event instead: the kernel reports
// the address deleted, whatever comes after.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dhcptest {

class AddressWatch {
 public:
  explicit AddressWatch(lab::Sandbox& box)
      : monitor_(box, lab::DaemonOptions{.args = {"-o", "-4", "monitor", "address"}, .binary = "/bin/ip"}) {
    // ip monitor says nothing when it starts listening: an address of our own,
    // added and removed until the monitor reports it, shows that it does.
    ready_ = testutil::Eventually([&] {
      box.Exec({"ip", "addr", "add", kMarker, "dev", "lo"});
      bool seen = monitor_.WaitForOutput(kMarker, std::chrono::milliseconds(500));
      box.Exec({"ip", "addr", "del", kMarker, "dev", "lo"});
      return monitor_.WaitForOutput(kMarker, std::chrono::milliseconds(500)) || seen;
    });
  }

  bool ready() const { return ready_; }

  // Waits until the kernel reported `address` ("10.0.0.5/24") deleted from
  // `ifname`.
  bool WaitDeleted(const std::string& ifname, const std::string& address, std::chrono::milliseconds timeout) {
    return testutil::Eventually(
        [&] {
          std::istringstream lines(monitor_.Stdout());
          for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("Deleted ") && line.find(" " + ifname + " ") != std::string::npos &&
                line.find(" inet " + address + " ") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }

  std::string Output() const { return monitor_.Output(); }

 private:
  static constexpr const char* kMarker = "198.18.255.254/32";
  lab::Daemon monitor_;
  bool ready_ = false;
};

}  // namespace quenzo::dhcptest
