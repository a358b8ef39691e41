// The kernel's routing netlink: links, addresses, routes and rules.
//
// Netlink is the interface every manager uses; SystemNetlink talks to the
// kernel of the calling thread's network namespace, FakeNetlink
// (testing/fake_netlink.h, in the tests) keeps an in-memory model for unit tests.
//
// Errors. A request the kernel refuses returns an Error whose message is the
// errno text in lower case ("file exists", "cannot assign requested
// address", "operation not supported") and which matches KernelErrno(n) with
// Error::Is, so callers compare errno values, never message text:
//
//   if (auto r = nl.AddAddress(index, prefix); !r && r.error().Is(host::KernelErrno(EEXIST))) ...
//
// ErrnoOf gives the number back. Link look-ups by name that find nothing
// answer ENODEV ("no such device", kind kNotFound).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/validate.h"

struct nlmsghdr;  // <linux/netlink.h>

namespace quenzo::host {

class LinkView;  // host/link_picture.h

// The eight link counters the daemon shows.
struct LinkStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
  friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

// Operational states as the kernel numbers them (IF_OPER_*).
enum class OperState : std::uint8_t {
  kUnknown = 0,
  kNotPresent = 1,
  kDown = 2,
  kLowerLayerDown = 3,
  kTesting = 4,
  kDormant = 5,
  kUp = 6,
};

struct Link {
  int index = 0;
  std::string name;
  // IFLA_INFO_KIND as the kernel reports it ("veth", "vlan", "tun",
  // "bridge"); empty for links without a kind (physical cards, "lo").
  std::string kind;
  // IFF_* flags.
  unsigned flags = 0;
  // The raw IF_OPER_* value; values beyond kUp are kept as they came.
  std::uint8_t operstate = 0;
  // Hardware address bytes; empty when the link has none.
  std::vector<std::uint8_t> hardware_address;
  int mtu = 0;
  // IFLA_LINK: the lower link of a VLAN (or the peer of a veth); 0 when none.
  int parent_index = 0;
  // IFLA_MASTER: the bridge (or other master) the link is enslaved to; 0 when none.
  int master_index = 0;
  // The 802.1Q id of a "vlan" link, else 0.
  int vlan_id = 0;
  // The kernel's counters, when it reported any.
  std::optional<LinkStats> stats;

  bool Up() const;
  // "aa:bb:cc:dd:ee:ff"; "" when there is no hardware address.
  std::string MAC() const;
};

struct Address {
  int index = 0;  // link index
  // The local address with its prefix length (IFA_LOCAL, else IFA_ADDRESS).
  core::IPPrefix prefix;
  // The peer of a point-to-point address, when it differs from the local one.
  std::optional<core::IPAddress> peer;
  std::string label;
  int scope = 0;
  std::uint32_t flags = 0;  // IFA_F_*

  int family() const { return prefix.address.family; }
};

struct NextHop {
  std::optional<core::IPAddress> gateway;
  int oif = 0;
  int weight = 1;  // rtnh_hops + 1
  unsigned flags = 0;
};

struct Route {
  int family = 0;
  // Destination; nullopt for the default route (no RTA_DST and length 0).
  std::optional<core::IPPrefix> dst;
  std::optional<core::IPPrefix> src;
  std::optional<core::IPAddress> gateway;
  std::optional<core::IPAddress> prefsrc;
  int oif = 0;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;  // the metric
  int protocol = 0;            // RTPROT_*
  int scope = 0;               // RT_SCOPE_*
  int type = 0;                // RTN_*
  unsigned flags = 0;          // RTNH_F_* / RTM_F_*
  // Next hops of a multipath route (RTA_MULTIPATH); empty for a single path.
  std::vector<NextHop> multipath;

  bool IsDefault() const { return !dst.has_value() || dst->bits == 0; }
};

struct Rule {
  int family = 0;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  int action = 0;  // FR_ACT_*
  std::optional<core::IPPrefix> src;
  std::optional<core::IPPrefix> dst;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::uint32_t> fwmask;
  std::string iif;
  std::string oif;
  std::uint32_t goto_target = 0;
  int tos = 0;
  unsigned flags = 0;  // FIB_RULE_*
  int protocol = 0;
  std::optional<std::uint32_t> suppress_prefixlen;
};

// The kernel's routing table numbers.
inline constexpr std::uint32_t kTableMain = 254;
inline constexpr std::uint32_t kTableLocal = 255;

class Netlink {
 public:
  virtual ~Netlink() = default;

  // Every link, in the kernel's order (by index), with its counters.
  virtual core::Result<std::vector<Link>> ListLinks() = 0;
  // One link by its exact name; ENODEV when there is none.
  virtual core::Result<Link> LinkByName(std::string_view name) = 0;
  virtual core::Result<Link> LinkByIndex(int index) = 0;

  // Addresses of one family (AF_UNSPEC: all) in one dump; index 0 = of
  // every link, else of that link only.
  virtual core::Result<std::vector<Address>> ListAddresses(int family = 0, int index = 0) = 0;

  virtual core::Result<void> SetLinkUp(int index, bool up) = 0;
  virtual core::Result<void> SetLinkMTU(int index, int mtu) = 0;
  virtual core::Result<void> SetLinkName(int index, std::string_view name) = 0;
  virtual core::Result<void> SetLinkHardwareAddress(int index, const std::vector<std::uint8_t>& address) = 0;

  // Adds the address (host bits kept) to the link; EEXIST when it is there.
  virtual core::Result<void> AddAddress(int index, const core::IPPrefix& prefix) = 0;
  // Deletes it; EADDRNOTAVAIL when it is not there.
  virtual core::Result<void> DeleteAddress(int index, const core::IPPrefix& prefix) = 0;

  // Creates an 802.1Q link on the parent, never replacing a link of that
  // name (EEXIST). mtu 0 leaves the kernel's default.
  virtual core::Result<void> CreateVLAN(std::string_view name, int parent_index, int vlan_id, int mtu) = 0;
  virtual core::Result<void> DeleteLink(int index) = 0;

  // Routes of one family (AF_UNSPEC: all) of every table, in kernel order.
  virtual core::Result<std::vector<Route>> ListRoutes(int family = 0) = 0;
  // Policy rules of one family (AF_UNSPEC: all), in priority order.
  virtual core::Result<std::vector<Rule>> ListRules(int family = 0) = 0;

  // The default routes (destination of length 0) of one table of one family,
  // in the kernel's order. This default reads them from ListRoutes.
  virtual core::Result<std::vector<Route>> DefaultRoutes(int family, std::uint32_t table);

  // A picture of the links and addresses that stays current. This default
  // reads ListLinks and ListAddresses afresh for every picture.
  virtual std::unique_ptr<LinkView> WatchLinks();
};

// The real kernel, in the calling thread's network namespace. Stateless:
// each call opens its own socket, so one object serves every thread.
class SystemNetlink final : public Netlink {
 public:
  core::Result<std::vector<Link>> ListLinks() override;
  core::Result<Link> LinkByName(std::string_view name) override;
  core::Result<Link> LinkByIndex(int index) override;
  core::Result<std::vector<Address>> ListAddresses(int family = 0, int index = 0) override;
  core::Result<void> SetLinkUp(int index, bool up) override;
  core::Result<void> SetLinkMTU(int index, int mtu) override;
  core::Result<void> SetLinkName(int index, std::string_view name) override;
  core::Result<void> SetLinkHardwareAddress(int index, const std::vector<std::uint8_t>& address) override;
  core::Result<void> AddAddress(int index, const core::IPPrefix& prefix) override;
  core::Result<void> DeleteAddress(int index, const core::IPPrefix& prefix) override;
  core::Result<void> CreateVLAN(std::string_view name, int parent_index, int vlan_id, int mtu) override;
  core::Result<void> DeleteLink(int index) override;
  core::Result<std::vector<Route>> ListRoutes(int family = 0) override;
  core::Result<std::vector<Rule>> ListRules(int family = 0) override;
  // Reads only the head of the table: the kernel dumps a table in the order
  // of destination addresses, so every default route comes before the first
  // route to anywhere else, and the dump is left there. Its cost does not
  // grow with the table.
  core::Result<std::vector<Route>> DefaultRoutes(int family, std::uint32_t table) override;
  // A LinkWatcher of the kernel of the calling thread's network namespace.
  std::unique_ptr<LinkView> WatchLinks() override;
};

// The process-wide SystemNetlink.
Netlink& DefaultNetlink();

// The link of an RTM_NEWLINK or RTM_DELLINK message about a link; nullopt
// for other messages, and for the bridge's messages about its ports (family
// AF_BRIDGE), which share the message types but are no link's state.
std::optional<Link> ParseLinkMessage(::nlmsghdr* hdr);
// The address of an RTM_NEWADDR or RTM_DELADDR message; nullopt for other
// messages and for families other than IPv4 and IPv6.
std::optional<Address> ParseAddressMessage(::nlmsghdr* hdr);

// The route of an RTM_NEWROUTE or RTM_DELROUTE message (a dump's answer or a
// notification); nullopt for other messages and for families other than
// IPv4 and IPv6. For readers of the kernel's route notifications.
std::optional<Route> ParseRouteMessage(::nlmsghdr* hdr);

// The error of a refused request: the errno text in lower case, comparable
// with Error::Is(KernelErrno(n)) (and carrying n's kind: EEXIST kConflict,
// ENODEV/ENOENT kNotFound, EINVAL/ERANGE kInvalid, EAGAIN/EBUSY kUnavailable).
core::Error KernelError(int errnum);
// The sentinel for one errno value, for Error::Is.
const core::Error& KernelErrno(int errnum);

// Link names the kernel can hold (1..15 bytes, no '/', ':' or white space).
bool IsKernelLinkName(std::string_view name);

}  // namespace quenzo::host
