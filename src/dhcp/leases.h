// dnsmasq's lease file as the DHCP server manager reads it: one lease per
// line, "EXPIRY MAC ADDRESS [HOSTNAME [CLIENT-ID]]" with "*" for a missing
// host name or client id and expiry 0 for a lease without end.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The local zone's offset of an instant, remembered per quarter hour: zones
// change their offset only at such boundaries, and asking the zone is costly
// enough to matter over tens of thousands of leases.
class ZoneOffsets {
 public:
  std::int32_t At(std::int64_t unix_seconds);

 private:
  std::int64_t bucket_ = INT64_MIN;
  std::int32_t offset_ = 0;
};

// The fields of one lease-file line as ParseDnsmasqLeases reads them: up to
// five runs of non-blanks; count 0 for a line it skips (fewer than three).
struct LeaseLineFields {
  std::string_view fields[5];
  std::size_t count = 0;
  // The expiry (the first field; 0 when it is not a decimal number).
  std::int64_t Expiry() const;
};
LeaseLineFields SplitLeaseLine(std::string_view line);

// The entry of one line that SplitLeaseLine did not skip, as
// ParseDnsmasqLeases makes it.
DHCPLease LeaseOfLine(const LeaseLineFields& line, const PoolMatcher& servers, const core::Time& now,
                      ZoneOffsets& offsets);

// An IPv4 address as a number (IPv4-mapped IPv6 counts); the place of a
// lease in the listing.
std::optional<std::uint32_t> LeaseIPv4(std::string_view address);

// The reservations by MAC (in any case): the last stored one stands for
// each MAC.
class ReservationIndex {
 public:
  explicit ReservationIndex(const std::vector<DHCPLease>& statics);
  // The reservation that stands for mac.
  std::optional<std::size_t> Find(std::string_view mac) const;
  // Whether reservation i stands for its MAC.
  bool Stands(std::size_t i) const;
  std::size_t size() const { return statics_.size(); }
  const DHCPLease& operator[](std::size_t i) const { return statics_[i]; }

 private:
  const std::vector<DHCPLease>& statics_;
  std::unordered_map<std::uint64_t, std::size_t> by_mac_;
  std::unordered_map<std::string, std::size_t> by_text_;  // MACs of another form
};

// A lease-file entry whose MAC has reservation s, as listed: "static" under
// the reservation's id, with its comment and state.
void TakeReservation(DHCPLease& entry, const DHCPLease& s);
// A reservation dnsmasq has not seen, as listed ("waiting").
DHCPLease WaitingLease(const DHCPLease& s);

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
