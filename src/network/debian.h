// The host's ifupdown configuration: VLAN sub-interfaces and the addresses
// the system keeps on interfaces, written so that they come back when the
// host boots without the daemon. Nothing is read back.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "network/interfaces.h"

namespace quenzo::network {

// The fixed main file (176 bytes).
std::string MainInterfacesText();
// True for the system's tunnel and PPP links, which never get a stanza.
bool IsDynamicOrVirtualInterface(std::string_view name);
// "Mon, 02 Jan 2006 15:04:05 MST" in the local zone.
std::string FormatRFC1123(std::time_t t);

class PersistenceManager {
 public:
  struct Paths {
    std::string dir = "/etc/network/interfaces.d";
    std::string main_file = "/etc/network/interfaces";
  };
  using Clock = std::function<std::string()>;

  explicit PersistenceManager(Manager& net);
  // clock gives the text of the "Generated" line; empty = the current local time.
  PersistenceManager(Manager& net, Paths paths, Clock clock = {});

  // The VLAN file's text from the live VLAN links; nothing is written.
  core::Result<std::string> GenerateDebianConfig();
  // The interface address file's text from the kept addresses.
  core::Result<std::string> GenerateInterfacesConfig();
  // Writes the fixed main file.
  core::Result<void> EnsureSourceInclude();
  // Writes the three files; returns the VLAN file's text.
  core::Result<std::string> SaveDebianConfig();

  std::string VLANFilePath() const { return paths_.dir + "/vlans.cfg"; }
  std::string InterfacesFilePath() const { return paths_.dir + "/interfaces.cfg"; }

 private:
  std::string Header(std::string_view title) const;

  Manager& net_;
  const Paths paths_;
  const Clock clock_;
};

}  // namespace quenzo::network
