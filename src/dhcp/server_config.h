// The DHCP server drop-in of dnsmasq, rendered from the manager's tables, and
// the form checks that every record passes before it is stored or rendered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dhcp/server_records.h"

namespace quenzo::dhcp {

inline constexpr const char* kDefaultLeaseFile = "/var/lib/misc/dnsmasq.leases";
inline constexpr const char* kDefaultLeaseTime = "12h";

struct AddressPool {
  std::string start;
  std::string end;
};

// "start-end": the text trimmed and split at every '-'; exactly two parts
// give start and end, each trimmed; anything else two empty texts.
AddressPool ParseAddressPool(std::string_view pool);

// A server name as a dnsmasq tag: every character (code point) other than an
// ASCII letter, digit or '_' becomes one '_', then lower case.
std::string SanitizeTag(std::string_view name);

// The eight rows of the built-in option catalogue.
std::vector<DHCPOption> DefaultOptions();

// Form checks. Each refuses a record holding a value that would change what
// its dnsmasq line means (see dnsmasq/forms.h); the messages name the value.
core::Result<void> CheckServer(const DHCPServerInstance& s);
core::Result<void> CheckNetwork(const DHCPNetwork& n);
core::Result<void> CheckStaticLease(const DHCPLease& l);
core::Result<void> CheckOption(const DHCPOption& o);

// The links the enabled, usable servers serve, sorted, each once: what the
// dnsmasq controller must list where it limits dnsmasq's links.
std::vector<std::string> DHCPLinks(const DHCPServerConfigStore& tables);

// The whole drop-in for the tables. Records that fail their check (only a
// hand-edited settings file holds any) are left out.
std::string RenderDHCPConfig(const DHCPServerConfigStore& tables, std::string_view leases_path = kDefaultLeaseFile);

}  // namespace quenzo::dhcp
