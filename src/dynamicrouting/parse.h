// Parsers of the routing daemon's command-line client output (the text that
// `birdc show ...` prints), fed one line at a time so that a full table is
// parsed while it arrives and never held whole.
//
// Conventions: fields are the pieces between runs of white space; an
// indented line begins with a blank or a tab; prefix tests are exact and made
// on the trimmed line; lines that fit no pattern are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dynamicrouting/records.h"

namespace quenzo::dynamicrouting {

// One BGP protocol of "show protocols all".
struct LivePeer {
  std::string state;
  std::string remote_addr;
  std::uint32_t remote_as = 0;
  std::uint32_t local_as = 0;
  std::int64_t prefixes_received = 0;
  std::int64_t prefixes_sent = 0;
  std::string uptime;  // the "Since" column
};

// "show protocols all": the BGP protocols by neighbour address (a later
// protocol with the same address replaces an earlier one). A protocol's
// block runs from its heading line (not indented; "BGP" in the protocol
// column) to the next heading line, so the route counts of the protocols
// listed after a BGP protocol never land on it.
class ProtocolsParser {
 public:
  void Line(std::string_view line);
  std::map<std::string, LivePeer, std::less<>> Finish();

 private:
  std::vector<LivePeer> peers_;
  std::optional<std::size_t> current_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// "show route where source = RTS_BGP all": one BGPRoute per route, each
// alternative of a prefix (an indented line with its own "[protocol time]")
// an entry of its own with its own best flag. Routes are handed to emit as
// soon as they are complete (at the next route and at Finish).
class BGPRouteParser {
 public:
  explicit BGPRouteParser(std::function<void(BGPRoute&&)> emit) : emit_(std::move(emit)) {}
  void Line(std::string_view line);
  void Finish();

 private:
  void Start(std::string_view prefix, std::string_view line);
  std::function<void(BGPRoute&&)> emit_;
  std::optional<BGPRoute> current_;
  std::string prefix_;  // of the last route line, for its alternatives
};

// "show ospf interface".
class OSPFInterfaceParser {
 public:
  void Line(std::string_view line);
  std::vector<OSPFInterfaceLive> Finish();

 private:
  std::vector<OSPFInterfaceLive> done_;
  std::optional<OSPFInterfaceLive> current_;
};

// "show ospf neighbors".
class OSPFNeighborParser {
 public:
  void Line(std::string_view line);
  std::vector<OSPFNeighbor> Finish() { return std::move(done_); }

 private:
  std::vector<OSPFNeighbor> done_;
};

// "show ospf lsadb"; entries whose originator is local_router_id are
// flagged "SD", the others "D".
class OSPFLSAParser {
 public:
  explicit OSPFLSAParser(std::string local_router_id) : local_(std::move(local_router_id)) {}
  void Line(std::string_view line);
  std::vector<OSPFLSA> Finish() { return std::move(done_); }

 private:
  std::string local_;
  std::string area_ = "Default";
  std::vector<OSPFLSA> done_;
};

// "show route where source = RTS_OSPF all".
class OSPFRouteParser {
 public:
  void Line(std::string_view line);
  std::vector<OSPFRoute> Finish();

 private:
  std::vector<OSPFRoute> done_;
  std::optional<OSPFRoute> current_;
};

// "show status" says the daemon runs.
bool StatusSaysRunning(std::string_view output);
// "show protocols" mentions "OSPF" somewhere and "up" somewhere.
bool ProtocolsShowOSPFUp(std::string_view output);

}  // namespace quenzo::dynamicrouting
