// The interface manager: the daemon's view of the host's links. It lists
// every link with its addresses, VLAN data, counters and current rates,
// combined with the role and description of the metadata store; it sets
// links up or down, changes MTU and name, adds and removes addresses (which
// it keeps in the metadata store and restores every 3 s), creates and
// deletes 802.1Q VLANs, and owns the traffic sampler.
//
// Listings read a picture of the kernel's links and addresses that the
// netlink keeps current (host/link_picture.h: the kernel's notifications for
// the real one) rather than dumping the kernel per request, and take the
// counters and rates of the sampler's latest reading. What they show:
//  - every change the daemon made to the kernel before the request (an
//    operation of this manager returns only once the picture shows its
//    effect; a change made through another manager or program is taken in
//    by the next listing before it answers);
//  - every change made outside the daemon within the picture's publication
//    delay (10 ms) of the kernel's notification;
//  - counters and rates of the sampler's last tick (up to 1 s old).
// A listing is built once for a given picture, sampler tick and metadata
// version and shared by every request until one of them moves; its JSON is
// encoded once too. No lock of this manager is held across a kernel call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json_decl.h"
#include "host/link_picture.h"
#include "host/memory_file.h"
#include "host/netlink.h"
#include "network/metadata.h"
#include "network/traffic.h"

namespace quenzo::network {

struct NetStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
  friend bool operator==(const NetStats&, const NetStats&) = default;
};
QUENZO_JSON_DECLARE(NetStats);

struct TrafficRate {
  double rx_bytes_sec = 0;
  double tx_bytes_sec = 0;
  std::string rx_human;
  std::string tx_human;
};
QUENZO_JSON_DECLARE(TrafficRate);

struct InterfaceInfo {
  int index = 0;
  std::string name;
  std::string type;
  std::string state;      // "UP" / "DOWN" (administrative)
  std::string operstate;  // "UP", "DOWN", "LOWER-LAYER-DOWN", ...
  std::string mac;
  int mtu = 0;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::vector<std::string> flags;
  bool is_vlan = false;
  int vlan_id = 0;
  std::string parent_name;
  int parent_index = 0;
  std::string role;
  // The role is shown for a link with no stored role ("LOOPBACK", "VLAN",
  // "WAN/LAN"): nothing that reads roles (the firewall's interface lists)
  // counts the link in it. Written only when true.
  bool role_display = false;
  std::string description;
  NetStats stats;
  TrafficRate rate;
};
QUENZO_JSON_DECLARE(InterfaceInfo);

struct CreateVLANRequest {
  std::string parent_name{};
  int vlan_id = 0;
  std::string name{};
  std::string ip_address{};
  int mtu = 0;
  std::string role{};
  std::string description{};
  bool auto_up = false;
};
QUENZO_JSON_DECLARE(CreateVLANRequest);

struct AddIPRequest {
  std::string ip;
};
QUENZO_JSON_DECLARE(AddIPRequest);

// A listing as the manager answers it: never changed once made, shared by
// every holder (a copy costs one pointer), read like a vector, and encoded
// as an API answer body once however often it is sent.
class InterfaceList {
 public:
  using value_type = InterfaceInfo;
  using const_iterator = std::vector<InterfaceInfo>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  InterfaceList();
  explicit InterfaceList(std::vector<InterfaceInfo> items);

  size_type size() const { return data_->items.size(); }
  bool empty() const { return data_->items.empty(); }
  const_iterator begin() const { return data_->items.begin(); }
  const_iterator end() const { return data_->items.end(); }
  const InterfaceInfo& operator[](size_type i) const { return data_->items[i]; }
  const std::vector<InterfaceInfo>& items() const { return data_->items; }
  operator const std::vector<InterfaceInfo>&() const { return data_->items; }  // NOLINT: read like a vector

  // The listing as an API answer body: compact JSON and one newline, byte for
  // byte what the API writes for the list of records; encoded on first use.
  // A large one (a router with hundreds of links) is kept in a memory file
  // rather than on the heap (host/memory_file.h).
  std::string_view EncodedJSON() const;
  // What keeps EncodedJSON's text alive (this listing's shared data), for an
  // answer that sends it without a copy.
  std::shared_ptr<const void> EncodedOwner() const { return data_; }
  // The memory file whose whole content EncodedJSON is, for an answer sent
  // straight from it; -1 when the text is kept on the heap.
  int EncodedFile() const;

 private:
  struct Data {
    std::vector<InterfaceInfo> items;
    mutable std::once_flag encoded;
    mutable std::string json;
    mutable std::shared_ptr<const host::MemoryFile> file;
  };
  const Data& Encoded() const;
  std::shared_ptr<const Data> data_;
};

// The interface counts of the system status: every listed interface, those
// administratively up and the others, and the VLANs among them.
struct InterfaceCounts {
  int total = 0;
  int up = 0;
  int down = 0;
  int vlan = 0;
  friend bool operator==(const InterfaceCounts&, const InterfaceCounts&) = default;
};

// Links never listed: EoIP peer sides and the kernel's tunnel fallback devices.
bool IsHiddenLink(std::string_view name);
// "tun" -> "tuntap", no kind -> "device", else the kind.
std::string LinkTypeName(std::string_view kind);
// The upper-case operational state word.
std::string OperStateName(std::uint8_t operstate);
// The set flags among up, broadcast, loopback, pointtopoint, multicast,
// running; {"0"} when none.
std::vector<std::string> FlagNames(unsigned flags);
// The address as listed: IPv4-mapped IPv6 addresses as IPv4.
std::string AddressText(const core::IPPrefix& prefix, bool* is_ipv4);
// The name-based VLAN rule: "x.5y" -> id 5, parent "x".
bool NameLooksLikeVLAN(std::string_view name, int* vlan_id, std::string* parent);
// The interface-name rule of renames (and of VLAN names).
bool MatchesInterfaceNamePattern(std::string_view name);

class Manager {
 public:
  struct Options {
    std::string proc_net_dev = "/proc/net/dev";
    std::chrono::milliseconds sync_interval{3000};
    std::chrono::milliseconds sample_interval{1000};
    // Unit tests drive the tasks' passes themselves.
    bool start_tasks = true;
    // Called after each pass of the restore task (tests wait for passes).
    std::function<void()> after_sync_pass{};
    // Where listings read the links; null: the netlink's own (Netlink::WatchLinks).
    host::LinkView* links = nullptr;
    // The time of a traffic reading (rates divide by the time between two);
    // empty: the steady clock. Tests pass a clock they move themselves.
    std::function<std::chrono::steady_clock::time_point()> clock{};
  };

  // Starts the persisted-address sync task and the traffic sampler; both
  // stop in the destructor.
  explicit Manager(MetadataManager& metadata, host::Netlink& netlink = host::DefaultNetlink());
  Manager(MetadataManager& metadata, host::Netlink& netlink, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  core::Result<InterfaceList> ListInterfaces();
  core::Result<InterfaceInfo> GetInterface(std::string_view name);
  // The counts of the listing, without building it: they change only with
  // the picture of the links. A failing picture gives an error.
  core::Result<InterfaceCounts> CountInterfaces();
  core::Result<void> SetInterfaceState(std::string_view name, bool up);
  core::Result<void> SetInterfaceMTU(std::string_view name, int mtu);
  // The operations below that record something in the metadata store undo
  // their kernel change when that record cannot be written and return the
  // error, so a reported success is always kept across a restart.
  core::Result<InterfaceInfo> RenameInterface(std::string_view old_name, std::string_view new_name);
  core::Result<void> AddInterfaceIP(std::string_view name, std::string_view cidr);
  core::Result<void> DeleteInterfaceIP(std::string_view name, std::string_view cidr);
  core::Result<InterfaceInfo> CreateVLAN(const CreateVLANRequest& request);
  core::Result<void> DeleteVLAN(std::string_view name);
  core::Result<InterfaceList> ListVLANs();

  MetadataManager& Metadata() { return metadata_; }
  // The live picture of the links and their addresses that the listings
  // read; other areas read the router's own addresses from it.
  host::LinkView& Links() { return links_; }

  // Traffic sampler.
  SnapshotPtr GetLatestTrafficSnapshot() const;
  TrafficSubscription SubscribeTraffic();
  void UnsubscribeTraffic(const TrafficSubscription& queue);

  // Stops the restore task and the sampler and closes every subscriber
  // queue (their readers wake up); idempotent, also run by the destructor.
  void Stop();

  // One pass of the address-restore task.
  void SyncPersistedIPs();
  // One sampler tick: reads the counters and publishes a snapshot against
  // the previous reading (the first call only takes the reading).
  void SampleTraffic();

 private:
  // The time of a traffic reading: options_.clock's, else the steady clock's.
  std::chrono::steady_clock::time_point ReadingTime() const;
  // One listing: what it was built from, and what was built.
  struct Listing;

  void Publish(SnapshotPtr snapshot);
  void SyncLoop(std::stop_token stop);
  // Puts back the addresses recorded for the link that it has lost (a
  // deleted primary takes the other addresses of its subnet with it, unless
  // the host promotes them); true when one was added. Under address_mu_.
  bool RestoreRecordedIPsLocked(const host::PictureLink& entry, const std::vector<std::string>& cidrs);
  void SamplerLoop(std::stop_token stop);
  InterfaceInfo Describe(const host::PictureLink& entry, const host::LinkPicture& picture,
                         const TrafficSnapshot* snapshot) const;
  std::shared_ptr<const Listing> Build(host::LinkPicturePtr picture, SnapshotPtr traffic,
                                       std::uint64_t meta_version) const;
  core::Result<std::shared_ptr<const Listing>> CurrentListing();
  // Waits until the picture of the links shows the changes just made.
  void Settle();

  MetadataManager& metadata_;
  host::Netlink& netlink_;
  const Options options_;
  std::unique_ptr<host::LinkView> owned_links_;
  host::LinkView& links_;

  std::mutex listing_mu_;  // listing_ and counts_
  std::shared_ptr<const Listing> listing_;
  std::pair<host::LinkPicturePtr, InterfaceCounts> counts_;
  std::mutex build_mu_;  // one listing built at a time

  // Held across an address change and its metadata record, and across a
  // restore pass, so that a pass never restores an address being deleted.
  std::mutex address_mu_;

  mutable std::shared_mutex snap_mu_;
  SnapshotPtr latest_snapshot_;
  std::mutex sub_mu_;
  std::set<TrafficSubscription> subscribers_;

  std::mutex sampler_mu_;  // the sampler's previous reading
  std::optional<NetDevReading> previous_reading_;
  bool first_reading_taken_ = false;

  std::mutex stop_mu_;  // one Stop at a time
  // Last members: the tasks stop before anything they use is destroyed.
  std::jthread sync_task_;
  std::jthread sampler_task_;
};

}  // namespace quenzo::network
