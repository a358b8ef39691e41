// dnsmasq's lease file as the DHCP server manager reads it: one lease per
// line, "EXPIRY MAC ADDRESS [HOSTNAME [CLIENT-ID]]" with "*" for a missing
// host name or client id and expiry 0 for a lease without end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "dhcp/server_records.h"

namespace quenzo::dhcp {

// The server a leased address belongs to: the first server (enabled or not)
// whose pool holds it; "dhcp1" when none does or the address is not IPv4.
class PoolMatcher {
 public:
  explicit PoolMatcher(const std::vector<DHCPServerInstance>& servers);
  const std::string& Match(std::string_view address) const;
  const std::string& Match(std::optional<std::uint32_t> address) const;

 private:
  struct Pool {
    std::uint32_t start;
    std::uint32_t end;
    std::string name;
  };
  std::vector<Pool> pools_;
  std::string fallback_ = "dhcp1";
};

// "expired" unless the expiry lies after now, else the time left cut to whole
// minutes as "%dh %dm".
std::string LeaseExpiresIn(std::int64_t expiry_unix, const core::Time& now);

// The entries of the file in file order, each a "bound", dynamic lease;
// lines with fewer than three fields are skipped.
std::vector<DHCPLease> ParseDnsmasqLeases(std::string_view content, const PoolMatcher& servers, const core::Time& now);

// The merged listing: lease-file entries, those whose MAC has a reservation
// as "static" under the reservation's id, then the reservations dnsmasq has
// not seen as "waiting"; sorted by IPv4 address (other addresses last, in
// file order).
std::vector<DHCPLease> MergeLeases(std::vector<DHCPLease> entries, const std::vector<DHCPLease>& statics);

// Lease-file entries per server name, expired ones included.
std::map<std::string, std::int64_t> CountLeasesByServer(const std::vector<DHCPLease>& entries);

}  // namespace quenzo::dhcp
