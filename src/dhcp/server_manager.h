// The DHCP server manager: servers, networks, static leases and the option
// catalogue, kept in dhcp_server.json and rendered into the dnsmasq drop-in
// quenzo_dhcp.conf; dnsmasq's lease file is read for the lease listing and
// the per-server counts.
//
// Every change follows one path, the record store's commit: the change is
// made on a copy of the tables, every value it brings is checked for its
// form, the copy is saved, the drop-in for it is written, checked by dnsmasq
// and dnsmasq restarted (through the shared dnsmasq::Controller), and only
// then it replaces the tables. A refused value, a drop-in that dnsmasq
// refuses (the error carries dnsmasq's output), a failed save and a failed
// restart leave everything as it was: dhcp_server.json and the drop-ins are
// put back (and dnsmasq restarted on them).
//
// Changes run one at a time under the change lock, held across the whole
// commit; the read-write lock over the tables is held only to copy them and
// to publish the copy, so listings and the summary never wait for dnsmasq.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/idle_release.h"
#include "dhcp/lease_listing.h"
#include "dhcp/server_records.h"
#include "dnsmasq/controller.h"
#include "host/netlink.h"
#include "host/record_store.h"

namespace quenzo::dhcp {

inline constexpr const char* kDefaultServerStore = "/etc/norvane-router/dhcp_server.json";
inline constexpr const char* kDefaultDHCPDropIn = "/etc/dnsmasq.d/quenzo_dhcp.conf";

// An encoded listing of tens of thousands of leases holds memory even packed
// (1.7 MB for 50,000, whose answer is 12 MB): kept while listings come, let
// go once none came for this long. Longer than the web screen's poll (5 s,
// and more on a busy browser): encoding 50,000 leases again costs about
// 400 ms of CPU, which a screen left open would otherwise pay at every poll.
inline constexpr std::chrono::steady_clock::duration kListingLinger = std::chrono::seconds(30);

// The memory a listing is made in (the file's bytes and a place for each
// line: 5 MB for 50,000 leases) is kept for the listings that follow each
// other (a burst of clients, a file that dnsmasq rewrites between them),
// and let go this long after the last one, well before an idle daemon's
// memory is looked at again.
inline constexpr std::chrono::steady_clock::duration kListingScratchHold = std::chrono::seconds(2);

struct ServerManagerOptions {
  // Empty members take the defaults above and kDefaultLeaseFile.
  std::filesystem::path store_path{};
  std::filesystem::path conf_path{};
  std::filesystem::path leases_path{};
  // How long the encoded lease listing is kept after its last use.
  std::chrono::steady_clock::duration listing_linger = kListingLinger;
};

class ServerManager {
 public:
  // Loads dhcp_server.json (missing: the built-in option catalogue only; a
  // damaged file is logged, kept aside at the next save, and the manager
  // starts from the catalogue), then writes the drop-in and restarts dnsmasq
  // (a failure is logged). Never fails.
  explicit ServerManager(dnsmasq::Controller& dnsmasq = dnsmasq::DefaultController(),
                         host::Netlink& netlink = host::DefaultNetlink(), ServerManagerOptions options = {});
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // --- Servers ---------------------------------------------------------------

  // Every server sorted by name, with `running` (enabled, and its interface
  // exists and is up) and `active_leases` (lease-file entries in its pool).
  std::vector<DHCPServerInstance> ListServers();
  // Creates or replaces by id. Defaults: id "dhcp-<ns>", name "dhcp<N+1>",
  // lease time "12h"; authoritative is always true. Returns the stored record.
  core::Result<DHCPServerInstance> SaveServer(DHCPServerInstance server);
  // An unknown id is no error (the drop-in is still rewritten).
  core::Result<void> DeleteServer(std::string_view id);
  // "server not found: ID".
  core::Result<void> ToggleServerState(std::string_view id, bool disabled);

  // --- Networks --------------------------------------------------------------

  // Sorted by address text.
  std::vector<DHCPNetwork> ListNetworks();
  // Id "net-<ns>" when empty; "subnet address (CIDR) is required".
  core::Result<DHCPNetwork> SaveNetwork(DHCPNetwork network);
  core::Result<void> DeleteNetwork(std::string_view id);

  // --- Leases ----------------------------------------------------------------

  // The lease file merged with the reservations (see leases.h): "bound",
  // "static" (listed under the reservation's own id, so DeleteStaticLease
  // takes the listed id) and "waiting"; sorted by address.
  std::vector<DHCPLease> ListLeases();
  // The same listing encoded (lease_listing.h), shared by every answer until
  // the lease file (its size or modification time) or the tables change:
  // concurrent listings wait for one encoding instead of making their own.
  // Kept no longer than options.listing_linger after its last use.
  std::shared_ptr<const EncodedLeases> EncodedLeaseListing();
  // That listing's answer at now, written into a memory file that every
  // answer of the same second shares (LeaseAnswers); null when no file can
  // be made.
  std::shared_ptr<const host::MemoryFile> LeaseAnswerFile(const std::shared_ptr<const EncodedLeases>& listing,
                                                          const core::Time& now);
  // Id "static-<ns>" when empty; MAC lower-cased; "both MAC address and IP
  // address are required".
  core::Result<DHCPLease> SaveStaticLease(DHCPLease lease);
  core::Result<void> DeleteStaticLease(std::string_view id);
  // Reserves a listed lease: the reservation of that MAC gets the address
  // (and the host name and comment when given), else a new one is made with
  // server "all". A host name "*" counts as none.
  core::Result<DHCPLease> MakeStaticLease(std::string_view mac, std::string_view address, std::string_view hostname,
                                          std::string_view comment);

  // --- Option catalogue ------------------------------------------------------

  // Sorted by code.
  std::vector<DHCPOption> ListOptions();
  // Id "opt-<ns>" when empty; "valid option name and code (1-254) are required".
  core::Result<DHCPOption> SaveOption(DHCPOption option);
  core::Result<void> DeleteOption(std::string_view id);

  // --- Wizard, summary, rename -----------------------------------------------

  // Stores server "dhcp-IF" and network "net-<space with / as _>" in one
  // change; "interface is required".
  core::Result<void> RunSetupWizard(DHCPServerSetupRequest request);
  DHCPServerSummary GetSummary();
  // Moves every server on old_name to new_name; saves, rewrites and logs
  // when any moved. A new name that is no link name is ignored (logged).
  void RenameInterface(std::string_view old_name, std::string_view new_name);

 private:
  using Change = std::function<core::Result<void>(DHCPServerConfigStore&)>;

  // Applies change to a copy of the tables and commits it (see above).
  // Caller holds change_mu_ and, in lock, mu_ exclusively (released while
  // dnsmasq takes the copy).
  core::Result<void> CommitLocked(std::unique_lock<std::shared_mutex>& lock, const Change& change);
  // Rewrites the drop-in for the tables as they are and restarts dnsmasq.
  core::Result<void> ApplyLocked();
  // The same for t.
  core::Result<void> ApplyHost(const DHCPServerConfigStore& t);
  // The lease-file entries (empty when the file cannot be read).
  std::vector<DHCPLease> ReadLeasesLocked() const;
  // Names of links that exist and are up; empty when they cannot be listed.
  std::vector<std::string> UpLinks();
  bool Running(const DHCPServerInstance& s, const std::vector<std::string>& up) const;
  // Lets go of the encoded listing and what it was made from.
  void DropLeaseListing();
  void ReleaseListingScratch();

  dnsmasq::Controller& dnsmasq_;
  host::Netlink& netlink_;
  const std::filesystem::path conf_path_;
  const std::filesystem::path leases_path_;
  host::RecordStore<DHCPServerConfigStore> store_;

  std::mutex change_mu_;  // taken before mu_
  std::shared_mutex mu_;
  DHCPServerConfigStore tables_;
  // Counts the commits of the tables: an encoded listing names the count it
  // was made at.
  std::atomic<std::uint64_t> tables_generation_{0};

  // The encoded listing and what it was made from (listing_mu_ is taken
  // before mu_ and held while one request encodes, so that concurrent
  // listings share one encoding).
  struct ListingKey {
    bool exists = false;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t generation = 0;
    friend bool operator==(const ListingKey&, const ListingKey&) = default;
  };
  std::mutex listing_mu_;
  ListingKey listing_key_{};
  std::shared_ptr<const EncodedLeases> listing_;
  bool listing_settled_ = false;  // the file's time had settled when read
  // Until then, the SHA-256 of the file's bytes (the bytes themselves would
  // be 3 MB for 50,000 leases).
  std::array<unsigned char, 32> listing_source_{};
  // Keeps the runs of the listing above for the next one.
  LeaseListingBuilder builder_;
  LeaseAnswers answers_;
  // Drops the listing above once unused; before it in destruction.
  core::ReleaseWhenIdle listing_keeper_;
  // Lets go of the builder's scratch (kListingScratchHold).
  core::ReleaseWhenIdle scratch_keeper_;
};

}  // namespace quenzo::dhcp

// Loading and saving of the stores, compiled once in server_manager.cc.
extern template class quenzo::host::RecordStore<quenzo::dhcp::DHCPServerConfigStore>;
