/*
 * Holds the DHCP tables and turns each change to them into a new dnsmasq drop-in. The saving,
 * deleting, toggling, wizard and rename calls lock change_mu_ and then mu_, fill in defaults,
 * check what they were given and hand a lambda to CommitLocked, which has the record store run it
 * on a copy and passes the result to dnsmasq through ApplyHost. The plain listings and the summary
 * take mu_ shared and work out run-time values (running, lease counts) from the links and the
 * lease file at that moment. The encoded lease listing has its own path under listing_mu_: it is
 * reused while the file's state and the count bumped by CommitLocked match, and dropped by an idle
 * timer.
 */
#include "dhcp/server_manager.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_texts.h"
#include "core/strings.h"
#include "core/validate.h"
#include "dhcp/lease_listing.h"
#include "dhcp/leases.h"
#include "dhcp/server_config.h"
#include "host/file_stat.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::dhcp {

namespace {

// Every text a record holds, those that only stay in the file included, is
// free of control characters.
template <class Record>
core::Result<void> CheckTexts(const Record& record) {
  // The check walks the record's JSON form, so it covers the fields that form holds without naming
  // them here.
  return core::json::CheckNoControlTexts(core::json::ToValue(record));
}

}  // namespace

namespace {

// Gives the first record with the id, or null. The pointer goes into the vector, so it is good
// only until the vector grows or loses an element.
template <class R>
R* FindByID(std::vector<R>& records, std::string_view id) {
  auto it = std::find_if(records.begin(), records.end(), [&](const R& r) { return r.id == id; });
  return it == records.end() ? nullptr : &*it;
}

// Puts the record in place of the one with its id, or appends it.
template <class R>
void Upsert(std::vector<R>& records, R record) {
  // A replaced record keeps its position in the vector, so the stored order does not change on an
  // edit. The id is looked up before the record is moved from.
  if (R* old = FindByID(records, record.id)) {
    *old = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

// Removes every record with the id; when there is none the vector is left as it was, and no error
// is raised.
template <class R>
void EraseID(std::vector<R>& records, std::string_view id) {
  std::erase_if(records, [&](const R& r) { return r.id == id; });
}

// One record per id, a later one replacing an earlier one in its place.
template <class R>
std::vector<R> OnePerID(std::vector<R> records) {
  // Records with ids a, b, a come out as two: the second a in first place, then b. Records with an
  // empty id count as duplicates of each other too, so only the last of them remains.
  std::vector<R> out;
  out.reserve(records.size());
  for (auto& r : records) {
    Upsert(out, std::move(r));
  }
  return out;
}

// Logs stored records that the drop-in leaves out.
template <class R, class Check>
void LogUnusable(const std::vector<R>& records, std::string_view kind, Check check) {
  // The records are only reported, not removed: they stay in the tables, where they can still be
  // listed, replaced or deleted by id.
  for (const auto& r : records) {
    if (auto ok = check(r); !ok) {
      logging::Printf("[DHCP-Server] Stored %s %s is left out of the dnsmasq configuration: %v", kind, r.id,
                      ok.error());
    }
  }
}

// Goes by the disabled flag alone; whether the link is up plays no part, unlike in Running. Only
// the log line of ApplyHost uses it.
std::int64_t EnabledServers(const DHCPServerConfigStore& t) {
  return std::count_if(t.servers.begin(), t.servers.end(), [](const auto& s) { return !s.disabled; });
}

}  // namespace

// The body uses tables_ and calls ApplyLocked without taking mu_, since no other thread can have
// the object before the constructor ends. The two keepers call back into this object, which is why
// they are the last members and are destroyed first.
ServerManager::ServerManager(dnsmasq::Controller& dnsmasq, host::Netlink& netlink, ServerManagerOptions options)
    : dnsmasq_(dnsmasq),
      netlink_(netlink),
      conf_path_(options.conf_path.empty() ? std::filesystem::path(kDefaultDHCPDropIn) : options.conf_path),
      leases_path_(options.leases_path.empty() ? std::filesystem::path(kDefaultLeaseFile) : options.leases_path),
      store_(options.store_path.empty() ? std::filesystem::path(kDefaultServerStore) : options.store_path,
             {.mode = 0644, .dir_mode = 0755, .source = "[DHCP-Server] "}),
      listing_keeper_(options.listing_linger, [this] { DropLeaseListing(); }),
      scratch_keeper_(kListingScratchHold, [this] { ReleaseListingScratch(); }) {
  DHCPServerConfigStore loaded;
  // When nothing could be loaded tables_ stays empty, and the option step below then fills in the
  // catalogue.
  if (store_.Load(loaded).loaded()) {
    tables_.servers = OnePerID(std::move(loaded.servers));
    tables_.networks = OnePerID(std::move(loaded.networks));
    tables_.static_leases = OnePerID(std::move(loaded.static_leases));
    tables_.options = OnePerID(std::move(loaded.options));
    // Both values are worked out anew for each listing, so whatever the file says about them is
    // stale.
    for (auto& s : tables_.servers) {
      s.running = false;
      s.active_leases = 0;
    }
    LogUnusable(tables_.servers, "server", CheckServer);
    LogUnusable(tables_.networks, "network", CheckNetwork);
    LogUnusable(tables_.static_leases, "static lease", CheckStaticLease);
    LogUnusable(tables_.options, "option", CheckOption);
  }
  // A loaded file with an empty option list is treated like a missing one: after the last option
  // was deleted, the next start has the built-in catalogue again.
  if (tables_.options.empty()) {
    tables_.options = DefaultOptions();
  }
  if (auto r = ApplyLocked(); !r) {
    logging::Printf("[DHCP-Server] Error applying dnsmasq config: %v", r.error());
  }
}

core::Result<void> ServerManager::ApplyLocked() { return ApplyHost(tables_); }

core::Result<void> ServerManager::ApplyHost(const DHCPServerConfigStore& t) {
  // The drop-in and the link list are made from the same tables and handed over in one call, so
  // that dnsmasq's links match the servers it is configured with. During a commit t is the copy
  // that is not yet published, which is why tables_ must not be read here.
  auto r = dnsmasq_.Apply(conf_path_, RenderDHCPConfig(t, leases_path_.native()),
                          dnsmasq::Listen{.dhcp_links = DHCPLinks(t)});
  if (r) {
    logging::Printf("[DHCPServer] dnsmasq restarted successfully with %d active DHCP server(s)", EnabledServers(t));
  }
  return r;
}

core::Result<void> ServerManager::CommitLocked(std::unique_lock<std::shared_mutex>& lock, const Change& change) {
  // Counted before and after, whatever the outcome: the commit lets go of
  // the records lock while dnsmasq takes the change, so a listing may be
  // encoded from the old tables meanwhile; the count after the commit makes
  // sure it is made again, never kept past the change.
  tables_generation_.fetch_add(1);
  // Tells a change that its own lambda turned down from one that failed later, on saving or in
  // dnsmasq. The first is the caller's input error and is only returned; the second is also logged
  // below.
  bool refused = false;
  auto r = store_.CommitApplying(
      lock, tables_,
      [&](DHCPServerConfigStore& next) -> core::Result<void> {
        auto c = change(next);
        refused = !c;
        return c;
      },
      [&](const DHCPServerConfigStore& next) { return ApplyHost(next); });
  // One commit moves the count by two, say from 4 to 5 while it runs and to 6 after it. A listing
  // keyed with 4 or 5 therefore no longer matches once the commit is over, even when the commit
  // failed.
  tables_generation_.fetch_add(1);
  if (!r && !refused) {
    logging::Printf("[DHCPServer] Change not applied: %v", r.error());
  }
  return r;
}

std::vector<DHCPLease> ServerManager::ReadLeasesLocked() const {
  // The result has two layers, the outcome of the read and the optional content; if either is
  // missing there are no leases, so the counts show 0 instead of an error.
  auto content = host::ReadFile(leases_path_);
  if (!content || !content->has_value()) {
    return {};
  }
  // The matcher is built from tables_.servers, so the caller must hold mu_, shared or exclusive.
  return ParseDnsmasqLeases(**content, PoolMatcher(tables_.servers), core::Time::Now());
}

std::vector<std::string> ServerManager::UpLinks() {
  std::vector<std::string> up;
  // If the links cannot be listed the result is empty, and every server then shows as not running.
  if (auto links = netlink_.ListLinks()) {
    for (const auto& l : *links) {
      if (l.Up()) {
        up.push_back(l.name);
      }
    }
  }
  return up;
}

bool ServerManager::Running(const DHCPServerInstance& s, const std::vector<std::string>& up) const {
  return !s.disabled && std::find(up.begin(), up.end(), s.interface) != up.end();
}

// --- Servers -----------------------------------------------------------------

std::vector<DHCPServerInstance> ServerManager::ListServers() {
  std::shared_lock lock(mu_);
  // The counts are keyed by server name, not by id, so servers with the same name show the same
  // number.
  auto counts = CountLeasesByServer(ReadLeasesLocked());
  auto up = UpLinks();
  // The run-time values are filled into a copy: the lock is only shared here, so tables_ itself
  // must not be written.
  std::vector<DHCPServerInstance> out = tables_.servers;
  for (auto& s : out) {
    s.running = Running(s, up);
    auto it = counts.find(s.name);
    s.active_leases = it == counts.end() ? 0 : it->second;
  }
  // Names compare as text, so "dhcp10" comes before "dhcp2"; servers with equal names keep their
  // stored order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

core::Result<DHCPServerInstance> ServerManager::SaveServer(DHCPServerInstance server) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  if (server.id.empty()) {
    server.id = core::UnixNanoID("dhcp");
  }
  if (server.name.empty()) {
    // With two servers stored, a new one without a name becomes "dhcp3".
    server.name = core::Sprintf("dhcp%d", tables_.servers.size() + 1);
  }
  if (server.lease_time.empty()) {
    server.lease_time = kDefaultLeaseTime;
  }
  // These three fields are not the caller's to choose: whatever the request says is overwritten
  // before the record is stored and returned.
  server.authoritative = true;
  server.running = false;
  server.active_leases = 0;
  // Without a link and a pool the server hands out nothing.
  if (core::TrimSpace(server.interface).empty()) {
    return core::Fail(core::Invalid("interface is required"));
  }
  // Runs besides CheckServer because it also covers texts that only stay in the settings file,
  // such as the comment.
  if (auto ok = CheckTexts(server); !ok) {
    return core::Fail(ok.error());
  }
  if (auto ok = CheckServer(server); !ok) {
    return core::Fail(ok.error());
  }
  // Comes after the form checks, so a record that also has a malformed value is refused for that
  // value first.
  if (core::TrimSpace(server.address_pool).empty()) {
    return core::Fail(core::Invalid("address_pool is required"));
  }
  if (auto r = CommitLocked(lock,
                            [&](DHCPServerConfigStore& t) -> core::Result<void> {
                              // Upsert takes its record by value, so this stores a copy and leaves
                              // server whole for the return after the commit.
                              Upsert(t.servers, server);
                              return {};
                            });
      !r) {
    return core::Fail(r.error());
  }
  return server;
}

core::Result<void> ServerManager::DeleteServer(std::string_view id) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  return CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    // Only the server record goes; a network that the wizard stored along with it stays until
    // DeleteNetwork is called.
    EraseID(t.servers, id);
    return {};
  });
}

core::Result<void> ServerManager::ToggleServerState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  return CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    // The lookup is made in the copy being changed, so the pointer must not outlive this lambda.
    // An unknown id makes the lambda fail, which ends the commit with the tables unchanged.
    DHCPServerInstance* s = FindByID(t.servers, id);
    if (s == nullptr) {
      return core::Fail(core::NotFound("server not found: %s", id));
    }
    s->disabled = disabled;
    return {};
  });
}

// --- Networks ----------------------------------------------------------------

std::vector<DHCPNetwork> ServerManager::ListNetworks() {
  std::shared_lock lock(mu_);
  std::vector<DHCPNetwork> out = tables_.networks;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  return out;
}

core::Result<DHCPNetwork> ServerManager::SaveNetwork(DHCPNetwork network) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  if (network.id.empty()) {
    network.id = core::UnixNanoID("net");
  }
  if (network.address.empty()) {
    return core::Fail(core::Invalid("subnet address (CIDR) is required"));
  }
  if (auto ok = CheckTexts(network); !ok) {
    return core::Fail(ok.error());
  }
  if (auto ok = CheckNetwork(network); !ok) {
    return core::Fail(ok.error());
  }
  if (auto r = CommitLocked(lock,
                            [&](DHCPServerConfigStore& t) -> core::Result<void> {
                              Upsert(t.networks, network);
                              return {};
                            });
      !r) {
    return core::Fail(r.error());
  }
  return network;
}

core::Result<void> ServerManager::DeleteNetwork(std::string_view id) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  return CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    EraseID(t.networks, id);
    return {};
  });
}

// --- Leases ------------------------------------------------------------------

std::vector<DHCPLease> ServerManager::ListLeases() {
  std::shared_lock lock(mu_);
  // The shared lock is held over both the file read and the merge, so pools and reservations come
  // from the same state of the tables.
  return MergeLeases(ReadLeasesLocked(), tables_.static_leases);
}

std::shared_ptr<const EncodedLeases> ServerManager::EncodedLeaseListing() {
  std::lock_guard listing(listing_mu_);
  // Taken before the file is looked at, so the file's age in the settling test below is never
  // overstated by the time spent reading.
  const core::Time started = core::Time::Now();
  // Read without mu_, so a commit may start right after; the count is compared again under the
  // lock before the listing is built.
  ListingKey key{.generation = tables_generation_.load()};
  // The state is taken before the bytes are read. If the file is rewritten in between, the key
  // describes the older file, and the next call sees a difference and builds again. A failed stat
  // leaves st without a result, which rules out both reuse and keeping.
  auto st = host::StatFile(leases_path_);
  if (st && st->has_value()) {
    key.exists = true;
    key.size = (*st)->size;
    key.modified_ns = (*st)->modified.UnixNanos();
  }
  const bool same = st && listing_ && key == listing_key_;
  // The cheap path: with the key unchanged and the file's time settled, the file is neither read
  // nor hashed.
  if (same && listing_settled_) {
    listing_keeper_.Touch();
    return listing_;
  }
  // The buffer belongs to builder_ and is reused from listing to listing. ReleaseListingScratch
  // needs listing_mu_, so it cannot take the buffer away while this call works in it.
  std::string& content = builder_.FileBuffer();
  content.clear();
  if (key.exists) {
    // On a failed read whatever reached the buffer is dropped, so half a file is never listed; the
    // listing is then built from empty content.
    if (auto r = host::ReadFileInto(leases_path_, content); !r) {
      content.clear();
    }
  }
  scratch_keeper_.Touch();
  // A file written within its clock's step after it was read keeps its size
  // and time (file times advance in ticks, on some file systems in whole
  // seconds): until a second has passed since the file's last write, the
  // listing is kept with the digest of the bytes it was made from and
  // checked against it.
  const bool settled = !key.exists || started.Sub((*st)->modified) > std::chrono::seconds(1);
  std::array<unsigned char, 32> source{};
  // For a file written at 10.4 s, a listing started at 11.0 s finds an age of 0.6 s and needs the
  // digest; one started at 11.5 s finds 1.1 s and counts as settled. A settled file with a new key
  // needs no digest, as there is nothing to compare and nothing to keep.
  if (same || !settled) {
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), source.data());
  }
  // A settled listing with the same key has already returned above, so listing_source_ holds a
  // real digest here. Equal digests mean the bytes are those the kept listing was made from.
  if (same && source == listing_source_) {
    // From now on the key alone is enough, so the digest is dropped and the next call takes the
    // cheap path.
    if (settled) {
      listing_settled_ = true;
      listing_source_ = {};
    }
    listing_keeper_.Touch();
    return listing_;
  }
  std::shared_ptr<const EncodedLeases> encoded;
  {
    // The tables are read throughout: only the runs of leases not taken from
    // the previous listing are built, from the servers and reservations.
    std::shared_lock lock(mu_);
    const std::uint64_t generation = tables_generation_.load();
    // If the key was read at 4 and a commit has since moved the count to 5 or 6, the key gets the
    // largest 64-bit value, which a count going up from 0 by ones does not reach in practice. The
    // caller still gets this listing, but the next call builds anew.
    if (generation != key.generation) {
      key.generation = ~std::uint64_t{0};  // a commit under way: kept for no one
    }
    encoded = builder_.Build(content, PoolMatcher(tables_.servers), tables_.static_leases, generation);
  }
  // Without a stat there is no key to recognise the file by later, so the listing is handed out
  // once and nothing is kept.
  if (!st || !encoded) {
    listing_.reset();
    return encoded;
  }
  listing_ = encoded;
  listing_key_ = key;
  listing_settled_ = settled;
  // The digest is kept only for an unsettled listing; the settled flag must be stored along with
  // it, since it decides whether the next call looks at the digest.
  listing_source_ = settled ? std::array<unsigned char, 32>{} : source;
  listing_keeper_.Touch();
  return encoded;
}

// Called by listing_keeper_ once the listing has gone unused. It locks listing_mu_ itself, so it
// must not be called with that lock held. Answers still using the listing hold their own shared
// pointer and are not affected.
void ServerManager::DropLeaseListing() {
  std::lock_guard listing(listing_mu_);
  listing_.reset();
  builder_.Clear();
  listing_key_ = {};
  listing_settled_ = false;
  listing_source_ = {};
}

// Lets go of the working memory only: the kept listing stays, and an unchanged, settled file is
// still answered from it.
void ServerManager::ReleaseListingScratch() {
  std::lock_guard listing(listing_mu_);
  builder_.ReleaseScratch();
}

std::shared_ptr<const host::MemoryFile> ServerManager::LeaseAnswerFile(
    const std::shared_ptr<const EncodedLeases>& listing, const core::Time& now) {
  // Takes none of this class's own locks: the listing is constant and the caller's shared pointer
  // keeps it alive, even if the keeper drops it meanwhile.
  return answers_.At(listing, now);
}

core::Result<DHCPLease> ServerManager::SaveStaticLease(DHCPLease lease) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  if (lease.id.empty()) {
    lease.id = core::UnixNanoID("static");
  }
  // Gives the stored address the same letter case that MakeStaticLease searches by.
  lease.mac_address = core::ToLowerASCII(lease.mac_address);
  // A saved reservation is static whatever the request says, for instance when it was copied from
  // a listed dynamic lease.
  lease.dynamic = false;
  lease.status = "static";
  if (lease.mac_address.empty() || lease.address.empty()) {
    return core::Fail(core::Invalid("both MAC address and IP address are required"));
  }
  if (auto ok = CheckTexts(lease); !ok) {
    return core::Fail(ok.error());
  }
  if (auto ok = CheckStaticLease(lease); !ok) {
    return core::Fail(ok.error());
  }
  if (auto r = CommitLocked(lock,
                            [&](DHCPServerConfigStore& t) -> core::Result<void> {
                              Upsert(t.static_leases, lease);
                              return {};
                            });
      !r) {
    return core::Fail(r.error());
  }
  return lease;
}

core::Result<void> ServerManager::DeleteStaticLease(std::string_view id) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  return CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    EraseID(t.static_leases, id);
    return {};
  });
}

core::Result<DHCPLease> ServerManager::MakeStaticLease(std::string_view mac, std::string_view address,
                                                       std::string_view hostname, std::string_view comment) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  // " AA:BB:CC:00:11:22" becomes "aa:bb:cc:00:11:22", the form in which a new reservation is
  // stored and an existing one is searched.
  const std::string key = core::ToLowerASCII(core::TrimSpace(mac));
  // dnsmasq writes "*" in its lease file for a client without a known name, so it must not become
  // a host name.
  if (hostname == "*") {
    hostname = {};
  }
  DHCPLease made;
  auto r = CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    // The stored address is lowered as well, since a hand-edited settings file may hold capitals.
    // Only the first reservation with that MAC is changed.
    auto it = std::find_if(t.static_leases.begin(), t.static_leases.end(),
                           [&](const DHCPLease& l) { return core::ToLowerASCII(l.mac_address) == key; });
    if (it != t.static_leases.end()) {
      // The address is always replaced, while an empty host name or comment leaves the stored one
      // in place.
      it->address = address;
      if (!hostname.empty()) {
        it->hostname = hostname;
      }
      if (!comment.empty()) {
        it->comment = comment;
      }
      made = *it;
    } else {
      made = DHCPLease{.id = core::UnixNanoID("static"),
                       .address = std::string(address),
                       .mac_address = key,
                       .server = "all",
                       .hostname = std::string(hostname),
                       .status = "static",
                       .comment = std::string(comment)};
      t.static_leases.push_back(made);
    }
    // The check comes after the edit so that it sees the finished record in both branches. A
    // refusal costs nothing, because only the copy of the tables was changed.
    return CheckStaticLease(made);
  });
  if (!r) {
    return core::Fail(r.error());
  }
  return made;
}

// --- Option catalogue --------------------------------------------------------

std::vector<DHCPOption> ServerManager::ListOptions() {
  std::shared_lock lock(mu_);
  std::vector<DHCPOption> out = tables_.options;
  // Options that share a code keep their stored order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
  return out;
}

core::Result<DHCPOption> ServerManager::SaveOption(DHCPOption option) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  if (option.id.empty()) {
    option.id = core::UnixNanoID("opt");
  }
  if (auto ok = CheckTexts(option); !ok) {
    return core::Fail(ok.error());
  }
  if (auto ok = CheckOption(option); !ok) {
    return core::Fail(ok.error());
  }
  if (auto r = CommitLocked(lock,
                            [&](DHCPServerConfigStore& t) -> core::Result<void> {
                              // The built-in rows are ordinary records, so saving an option under
                              // the id of one replaces that row.
                              Upsert(t.options, option);
                              return {};
                            });
      !r) {
    return core::Fail(r.error());
  }
  return option;
}

core::Result<void> ServerManager::DeleteOption(std::string_view id) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  return CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    EraseID(t.options, id);
    return {};
  });
}

// --- Wizard, summary, rename -------------------------------------------------

core::Result<void> ServerManager::RunSetupWizard(DHCPServerSetupRequest req) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  if (req.interface.empty()) {
    return core::Fail(core::Invalid("interface is required"));
  }
  // The interface and the address space become the server's name and its
  // network: their refusals name the wizard's own fields.
  if (auto ok = core::CheckInterfaceName(req.interface); !ok) {
    return ok;
  }
  if (req.address_space.empty()) {
    req.address_space = "192.168.88.0/24";
  }
  if (auto prefix = core::ParseCIDR(req.address_space); !prefix || !prefix->address.Is4()) {
    return core::Fail(core::Invalid("invalid address_space %q: must be an IPv4 CIDR prefix", req.address_space));
  }
  if (req.gateway.empty()) {
    req.gateway = "192.168.88.1";
  }
  if (req.address_pool.empty()) {
    req.address_pool = "192.168.88.10-192.168.88.254";
  }
  // Must follow the gateway default, because the gateway, given or filled in, becomes the first
  // DNS server.
  if (req.dns_servers.empty()) {
    req.dns_servers = {req.gateway, "1.1.1.1"};
  }
  if (req.lease_time.empty()) {
    req.lease_time = kDefaultLeaseTime;
  }
  // The id is made from the interface, so running the wizard again for the same interface replaces
  // its server instead of adding another.
  DHCPServerInstance server{.id = "dhcp-" + req.interface,
                            .name = req.interface,
                            .interface = req.interface,
                            .network = req.address_space,
                            .lease_time = req.lease_time,
                            .address_pool = req.address_pool,
                            .authoritative = true,
                            .comment = "Created by DHCP Setup Wizard"};
  std::string net_id = "net-" + req.address_space;
  std::replace(net_id.begin(), net_id.end(), '/', '_');
  DHCPNetwork network{.id = net_id,
                      .address = req.address_space,
                      .gateway = req.gateway,
                      .dns_servers = req.dns_servers,
                      .domain = req.domain,
                      .ntp_servers = req.ntp_servers.empty() ? TextList() : TextList(req.ntp_servers),
                      .next_server = req.next_server,
                      .boot_file_name = req.boot_file_name,
                      .comment = "Network for " + req.interface};
  if (auto ok = CheckServer(server); !ok) {
    return ok;
  }
  if (auto ok = CheckTexts(network); !ok) {
    return core::Fail(ok.error());
  }
  if (auto ok = CheckNetwork(network); !ok) {
    return ok;
  }
  // Both records go into one commit, so neither is stored without the other and dnsmasq takes the
  // change once.
  return CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    Upsert(t.servers, server);
    Upsert(t.networks, network);
    return {};
  });
}

DHCPServerSummary ServerManager::GetSummary() {
  std::shared_lock lock(mu_);
  auto up = UpLinks();
  DHCPServerSummary sum;
  sum.total_servers = static_cast<std::int64_t>(tables_.servers.size());
  // Counts the servers that are enabled and whose link is up, the same test ListServers uses for
  // its running field.
  sum.active_servers =
      std::count_if(tables_.servers.begin(), tables_.servers.end(), [&](const auto& s) { return Running(s, up); });
  sum.total_networks = static_cast<std::int64_t>(tables_.networks.size());
  // Counts entries of the lease file only; a reservation that no client has taken up is counted
  // under static_leases alone.
  sum.active_leases = static_cast<std::int64_t>(ReadLeasesLocked().size());
  sum.static_leases = static_cast<std::int64_t>(tables_.static_leases.size());
  sum.total_options = static_cast<std::int64_t>(tables_.options.size());
  return sum;
}

void ServerManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  if (!core::IsInterfaceName(new_name)) {
    logging::Printf("[DHCPServer] Interface rename %s -> %s ignored: invalid interface name %q", old_name, new_name,
                    new_name);
    return;
  }
  // Without this test every rename of a link that no server uses would run a whole commit and
  // restart dnsmasq.
  if (std::none_of(tables_.servers.begin(), tables_.servers.end(),
                   [&](const auto& s) { return s.interface == old_name; })) {
    return;
  }
  auto r = CommitLocked(lock, [&](DHCPServerConfigStore& t) -> core::Result<void> {
    for (auto& s : t.servers) {
      // Only the binding changes: a server the wizard made for the old link keeps the id and name
      // formed from the old link name.
      if (s.interface == old_name) {
        s.interface = new_name;
      }
    }
    return {};
  });
  // The caller gets no result, so the log is the only place a failure shows; the servers then stay
  // bound to the old name.
  if (!r) {
    logging::Printf("[DHCPServer] Failed to update DHCP server interface binding %s -> %s: %v", old_name, new_name,
                    r.error());
    return;
  }
  logging::Printf("[DHCPServer] Updated DHCP server interface binding: %s -> %s", old_name, new_name);
}

}  // namespace quenzo::dhcp
