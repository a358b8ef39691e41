// The DNS manager: the resolver settings (upstream servers, cache size,
// remote requests, local domain) and static records, kept in
// dns/settings.json and applied as the dnsmasq drop-in quenzo_dns.conf, the
// hosts file of the address records, /etc/resolv.conf and a restart of
// dnsmasq, or only a reload when the hosts file is all that changed (an
// address record added, edited, toggled or removed): dnsmasq rereads it on
// its hang-up signal and answers throughout, where a restart would drop the
// queries of its gap. A save that changes no file runs nothing. The manager owns
// /etc/resolv.conf: the servers DHCP clients learn reach dnsmasq as further
// upstream servers through its servers-file, and the router's own lookups
// always go through dnsmasq.
//
// Every change goes through the record store's commit: it is made on a copy
// of the settings, whose values are checked for their form; the copy is
// saved; the drop-in for it is written, checked by dnsmasq and dnsmasq
// restarted through the shared dnsmasq::Controller, after /etc/resolv.conf
// was written (host::DaemonCommit); only then does the copy become the live
// settings. A refusal (by the checks or by dnsmasq, whose output the error
// carries), a failed save, a resolver file that cannot be written and a
// failed restart change nothing: settings.json, the resolver file and the
// drop-ins are put back (and dnsmasq restarted on them).
//
// Changes run one at a time under the change lock, held across the whole
// commit; the read-write lock over the settings is held only to copy them
// and to publish the copy, so GetSettings, ListStaticRecords and GetStatus
// never wait for dnsmasq's check or restart.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dns/records.h"
#include "dnsmasq/controller.h"
#include "host/record_store.h"

namespace quenzo::dns {

inline constexpr const char* kDefaultSettingsFile = "/etc/norvane-router/dns/settings.json";
inline constexpr const char* kDefaultDNSDropIn = "/etc/dnsmasq.d/quenzo_dns.conf";
inline constexpr const char* kDefaultResolvConf = "/etc/resolv.conf";
// The hosts file of the address records, beside the settings file (outside
// the conf-dir, which dnsmasq would read as configuration).
inline constexpr const char* kStaticHostsName = "static_hosts";

struct ManagerOptions {
  // Empty members take the defaults above.
  std::filesystem::path store_path{};
  std::filesystem::path conf_path{};
  std::filesystem::path resolv_path{};
  // The servers DHCP clients learnt (dnsmasq's servers-file, written by the
  // DHCP clients' hook); empty: dnsmasq::kPeerServersFile.
  std::filesystem::path peer_servers_file{};
};

class Manager {
 public:
  // Starts from DefaultSettings(); loads settings.json (missing: the name
  // servers of the current resolver file, if any, become the upstreams; a
  // damaged file is logged and kept aside at the next save); then applies
  // (a failure is logged). Never fails.
  explicit Manager(dnsmasq::Controller& dnsmasq = dnsmasq::DefaultController(), ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy; dynamic_servers is always empty.
  DNSSettings GetSettings();
  // Takes servers, allow_remote_requests, cache_size (when above 0, at most
  // 50000), domain, doh_server and verify_doh_cert; ignores the rest.
  // Errors: "servers: invalid upstream DNS IP address %q", "at least one valid
  // upstream DNS server is required", "invalid domain %q: ...".
  core::Result<void> SaveSettings(const DNSSettings& request);

  // In stored order.
  std::vector<StaticRecord> ListStaticRecords();
  // Replaces the first record with the record's id, or appends it (id
  // "dns-rec-<ns>" when empty). Returns the record as stored. Errors: those
  // of NormaliseRecord (dns/config.h).
  core::Result<StaticRecord> SaveStaticRecord(StaticRecord record);
  // Removes every record with the id; "static DNS record %q not found".
  core::Result<void> DeleteStaticRecord(std::string_view id);
  // Sets disabled on the first record with the id; "static DNS record %q
  // not found".
  core::Result<void> ToggleStaticRecord(std::string_view id, bool disabled);

  // Has the unit clear dnsmasq's cache (systemctl reload: a hang-up signal to
  // the unit's own process); the error when that failed.
  core::Result<void> FlushCache();
  // active_servers: the upstream servers, then those DHCP clients learnt.
  DNSStatus GetStatus();

 private:
  using Change = std::function<core::Result<void>(DNSSettings&)>;

  void Load();
  // Applies change to a copy and commits it (see above). Caller holds
  // change_mu_ and, in lock, mu_ (released while the host takes the copy).
  core::Result<void> CommitLocked(std::unique_lock<std::shared_mutex>& lock, const Change& change);
  // Writes the resolver file, the hosts file and the drop-ins for s where
  // they differ, has dnsmasq check them and restarts it (or reloads it when
  // only the hosts file changed); what was written is put back when a step
  // fails.
  core::Result<void> ApplyHost(const DNSSettings& s);
  // Creates the servers-file empty when it is missing (never replaces it).
  void EnsurePeerServersFile();

  dnsmasq::Controller& dnsmasq_;
  const std::filesystem::path conf_path_;
  const std::filesystem::path resolv_path_;
  const std::filesystem::path peer_servers_file_;
  host::RecordStore<DNSSettings> store_;
  const std::filesystem::path hosts_path_;

  std::mutex change_mu_;  // taken before mu_
  std::shared_mutex mu_;
  DNSSettings settings_;
};

}  // namespace quenzo::dns

// Loading and saving of the stores, compiled once in manager.cc.
extern template class quenzo::host::RecordStore<quenzo::dns::DNSSettings>;
