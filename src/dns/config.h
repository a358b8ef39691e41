// The resolver's host files: the dnsmasq drop-in quenzo_dns.conf and
// /etc/resolv.conf, rendered from the settings; the form checks of static
// records; and the name servers read from an existing resolver file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dns/records.h"

namespace quenzo::dns {

inline constexpr std::int64_t kDefaultCacheSize = 2048;
inline constexpr std::int64_t kMaxCacheSize = 50000;

// The upstream servers as written: trimmed, empty and repeated entries and
// entries that are not IP addresses dropped, order kept; "1.1.1.1",
// "8.8.8.8" when none is left.
std::vector<std::string> Upstreams(const DNSSettings& s);

// The dnsmasq drop-in. It names hosts_file (the address records, see
// RenderStaticHosts) and carries the CNAME and TXT records; records that are
// disabled, have an empty name or address, or fail CheckRecord are left
// out. With peer_servers_file, the servers DHCP clients learnt are read from
// it too (dnsmasq's servers-file).
std::string RenderDNSConfig(const DNSSettings& s, std::string_view hosts_file, std::string_view peer_servers_file = {});

// The address records (A, AAAA, and any other type a settings file holds
// with an IP address), served ones only, as a hosts file ("ADDRESS NAME"
// lines in stored order): dnsmasq reads it again on its hang-up signal, so
// a change of these records needs no restart, which would drop the queries
// arriving meanwhile. Such a record answers for its name exactly (and its
// address's reverse name), not for names below it.
std::string RenderStaticHosts(const DNSSettings& s);

// /etc/resolv.conf: dnsmasq on loopback first, then the upstreams, then the
// search domain.
std::string RenderResolvConf(const DNSSettings& s);

// The addresses of the "server=" lines of a servers file (the upstream
// servers DHCP clients learnt), in file order, each once.
std::vector<std::string> ParsePeerServers(std::string_view servers_file);

// The "nameserver" entries of a resolver file other than 127.0.0.1 and ::1,
// in file order, that are IP addresses.
std::vector<std::string> ParseNameservers(std::string_view resolv_conf);

// A record as stored: name, address and type trimmed, the type upper-cased
// ("A" when empty). Errors, nothing changed:
//   "DNS name (hostname) is required", "target address is required",
//   "unsupported record type %q: must be A, AAAA, CNAME, or TXT",
//   "invalid IP address %q for record type %s",
//   "invalid DNS name %q: ...", "address: invalid CNAME target %q: ...",
//   "the text of a TXT record (address) must not contain control or
//   non-printable characters"
core::Result<StaticRecord> NormaliseRecord(StaticRecord r);

// The form checks of a stored record (see NormaliseRecord).
core::Result<void> CheckRecord(const StaticRecord& r);

}  // namespace quenzo::dns
