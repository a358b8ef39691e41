/*
 * Holds the resolver's settings in memory and keeps the settings file and the host's files in step
 * with them. Construction loads the settings and applies them once; later changes go through
 * CommitLocked, which edits the next settings and hands them to ApplyHost to render the resolver
 * file, the dnsmasq drop-in and the hosts file. Methods that change settings take change_mu_ first
 * and then mu_ exclusively, and that order must be kept; those that read them share mu_. Servers
 * learnt by DHCP clients stay in a file of their own and are merged in only for the status.
 */
#include "dns/manager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "dns/config.h"
#include "dnsmasq/forms.h"
#include "host/daemon_commit.h"
#include "host/record_store_impl.h"
#include "host/settings_file.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::dns {

// An empty option stands for the default path. hosts_path_ is derived from store_, so store_ must
// be declared before it in the class: members are initialised in declaration order, whatever this
// list says. settings_ has its defaults before Load runs, which only replaces what it finds.
Manager::Manager(dnsmasq::Controller& dnsmasq, ManagerOptions options)
    : dnsmasq_(dnsmasq),
      conf_path_(options.conf_path.empty() ? std::filesystem::path(kDefaultDNSDropIn) : options.conf_path),
      resolv_path_(options.resolv_path.empty() ? std::filesystem::path(kDefaultResolvConf) : options.resolv_path),
      peer_servers_file_(options.peer_servers_file.empty() ? std::filesystem::path(dnsmasq::kPeerServersFile)
                                                           : options.peer_servers_file),
      store_(options.store_path.empty() ? std::filesystem::path(kDefaultSettingsFile) : options.store_path,
             {.mode = 0644, .dir_mode = 0755, .source = "[DNS] "}),
      hosts_path_(store_.path().parent_path() / kStaticHostsName),
      settings_(DefaultSettings()) {
  Load();
  // A failure is logged and the manager still comes up with its loaded settings, so they can be
  // read and saved again.
  if (auto r = ApplyHost(settings_); !r) {
    logging::Printf("[DNS] Error applying initial DNS configuration: %v", r.error());
  }
}

void Manager::Load() {
  auto loaded = host::LoadJson<DNSSettings>(store_.file());
  if (loaded.missing()) {
    // First start: keep the upstreams the host used so far.
    if (auto resolv = host::ReadFile(resolv_path_); resolv && resolv->has_value()) {
      if (auto servers = ParseNameservers(**resolv); !servers.empty()) {
        settings_.servers = std::move(servers);
      }
    }
    return;
  }
  if (loaded.damaged()) {
    logging::Printf("[DNS] Settings file %s cannot be used, starting from defaults (kept aside at the next save): %v",
                    store_.path().native(), loaded.error());
    return;
  }
  DNSSettings& f = loaded.value();
  // An empty server list or a cache size of 0 or less in the file counts as not set and leaves the
  // default in place; the other members are taken as they are.
  if (!f.servers.empty()) {
    settings_.servers = std::move(f.servers);
  }
  settings_.allow_remote_requests = f.allow_remote_requests;
  if (f.cache_size > 0) {
    settings_.cache_size = f.cache_size;
  }
  settings_.domain = std::move(f.domain);
  settings_.doh_server = std::move(f.doh_server);
  settings_.verify_doh_cert = f.verify_doh_cert;
  settings_.static_records = std::move(f.static_records);
  // A record that fails the check stays in the settings, where it can still be listed, corrected
  // or deleted. Disabled ones are not reported, as they would be left out anyway.
  for (const auto& r : settings_.static_records) {
    if (auto ok = CheckRecord(r); !ok && !r.disabled) {
      logging::Printf("[DNS] Stored record %s is left out of the dnsmasq configuration: %v", r.id, ok.error());
    }
  }
}

core::Result<void> Manager::ApplyHost(const DNSSettings& s) {
  // The drop-in names this file, so it is put in place before dnsmasq is handed that
  // configuration.
  EnsurePeerServersFile();
  // The resolver file first: when it cannot be written, dnsmasq is not
  // touched; when dnsmasq refuses (and puts its drop-ins back itself), the
  // resolver file gets its previous text back.
  host::DaemonCommit commit("[DNS] ");
  const std::string resolv = RenderResolvConf(s);
  // A file that cannot be read, is missing or differs is written; an identical one is left
  // untouched. A missing file reads as an empty optional, which never equals the rendered text.
  if (auto now = host::ReadFile(resolv_path_); !now || *now != std::optional<std::string>(resolv)) {
    if (auto w = commit.Write(resolv_path_, resolv, 0644); !w) {
      return w;
    }
  }
  return commit.Take(
      [&] {
        // The hosts file travels in the same call as the drop-in that names it, so both are
        // rendered from the same settings.
        return dnsmasq_.Apply(conf_path_, RenderDNSConfig(s, hosts_path_.native(), peer_servers_file_.native()),
                              dnsmasq::Listen{.remote_requests = s.allow_remote_requests},
                              {{.path = hosts_path_, .content = RenderStaticHosts(s)}});
      },
      // dnsmasq runs on the drop-ins it had already.
      [] { return core::Result<void>{}; });
}

void Manager::EnsurePeerServersFile() {
  // dnsmasq reads the file at start; the DHCP clients' hook fills it later.
  auto have = host::ReadFile(peer_servers_file_);
  // Any existing file is kept, even an empty one, because it may hold servers the clients have
  // already learnt.
  if (have && have->has_value()) {
    return;
  }
  // Failures in this method are only logged: ApplyHost goes on without the file.
  if (auto made = host::MakeFolder(peer_servers_file_.parent_path(), 0755); !made) {
    logging::Printf("[DNS] Cannot create %s: %v", peer_servers_file_.parent_path().native(), made.error());
    return;
  }
  if (auto w = host::WriteFileAtomic(peer_servers_file_, "", 0644); !w) {
    logging::Printf("[DNS] Cannot create %s: %v", peer_servers_file_.native(), w.error());
    return;
  }
  // A dnsmasq that runs read another file, or none: at start-up it restarts.
  dnsmasq_.FileChanged();
}

core::Result<void> Manager::CommitLocked(std::unique_lock<std::shared_mutex>& lock, const Change& change) {
  // Separates a request the change itself refused from a failure to store or apply it. Deleting an
  // unknown id goes back to the caller without a log line; a dnsmasq error is logged as well as
  // returned.
  bool refused = false;
  auto r = store_.CommitApplying(
      lock, settings_,
      [&](DNSSettings& next) -> core::Result<void> {
        if (auto c = change(next); !c) {
          refused = true;
          return c;
        }
        // Learnt servers are never to be saved as settings, so they are dropped from whatever is
        // about to be committed.
        next.dynamic_servers.clear();
        return {};
      },
      [&](const DNSSettings& next) { return ApplyHost(next); });
  if (!r && !refused) {
    logging::Printf("[DNS] Change not applied: %v", r.error());
  }
  return r;
}

DNSSettings Manager::GetSettings() {
  std::shared_lock lock(mu_);
  DNSSettings out = settings_;
  out.dynamic_servers.clear();
  return out;
}

core::Result<void> Manager::SaveSettings(const DNSSettings& request) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  std::vector<std::string> servers;
  for (const auto& entry : request.servers) {
    std::string_view t = core::TrimSpace(entry);
    if (t.empty()) {
      continue;
    }
    if (!core::ParseIP(t)) {
      return core::Fail(core::Invalid("servers: invalid upstream DNS IP address %q", t));
    }
    servers.emplace_back(t);
  }
  if (servers.empty()) {
    return core::Fail(core::Invalid("at least one valid upstream DNS server is required"));
  }
  std::string domain(core::TrimSpace(request.domain));
  if (!domain.empty() && !dnsmasq::IsDNSName(domain)) {
    return core::Fail(
        core::Invalid("invalid domain %q: letters, digits, '-' and '_' in labels separated by dots", domain));
  }
  // The change moves servers and domain out of the locals, so it may run only once. Static records
  // in the request are ignored; they have their own methods.
  return CommitLocked(lock, [&](DNSSettings& s) -> core::Result<void> {
    s.servers = std::move(servers);
    s.allow_remote_requests = request.allow_remote_requests;
    // A size of 0 or less keeps the current one and a larger one is capped: 60000 is stored as
    // 50000.
    if (request.cache_size > 0) {
      s.cache_size = std::min(request.cache_size, kMaxCacheSize);
    }
    s.domain = std::move(domain);
    s.doh_server = std::string(core::TrimSpace(request.doh_server));
    s.verify_doh_cert = request.verify_doh_cert;
    return {};
  });
}

std::vector<StaticRecord> Manager::ListStaticRecords() {
  std::shared_lock lock(mu_);
  return settings_.static_records;
}

core::Result<StaticRecord> Manager::SaveStaticRecord(StaticRecord record) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  auto normal = NormaliseRecord(std::move(record));
  if (!normal) {
    return core::Fail(normal.error());
  }
  StaticRecord r = std::move(*normal);
  // The id is fixed before the commit so that the stored and the returned record carry the same
  // one.
  if (r.id.empty()) {
    r.id = core::UnixNanoID("dns-rec");
  }
  auto done = CommitLocked(lock, [&](DNSSettings& s) -> core::Result<void> {
    auto it = std::find_if(s.static_records.begin(), s.static_records.end(),
                           [&](const StaticRecord& x) { return x.id == r.id; });
    // A known id is replaced in place, which keeps the record's position in the rendered files; an
    // id not in the list is added as given. r is copied because it is still returned afterwards.
    if (it != s.static_records.end()) {
      *it = r;
    } else {
      s.static_records.push_back(r);
    }
    return {};
  });
  if (!done) {
    return core::Fail(done.error());
  }
  return r;
}

core::Result<void> Manager::DeleteStaticRecord(std::string_view id) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  return CommitLocked(lock, [&](DNSSettings& s) -> core::Result<void> {
    // erase_if returns how many records it removed; 0 means the id is unknown, and the error ends
    // the commit before the host is touched.
    if (std::erase_if(s.static_records, [&](const StaticRecord& x) { return x.id == id; }) == 0) {
      return core::Fail(core::NotFound("static DNS record %q not found", id));
    }
    return {};
  });
}

core::Result<void> Manager::ToggleStaticRecord(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  std::unique_lock lock(mu_);
  return CommitLocked(lock, [&](DNSSettings& s) -> core::Result<void> {
    auto it = std::find_if(s.static_records.begin(), s.static_records.end(),
                           [&](const StaticRecord& x) { return x.id == id; });
    if (it == s.static_records.end()) {
      return core::Fail(core::NotFound("static DNS record %q not found", id));
    }
    // Sets the given state and does not flip it, so repeating a call succeeds with the same
    // outcome.
    it->disabled = disabled;
    return {};
  });
}

core::Result<void> Manager::FlushCache() {
  // No lock is taken, as the settings are neither read nor changed.
  auto r = dnsmasq_.Reload();
  if (!r) {
    logging::Printf("[DNS] Failed to flush the DNS cache: %v", r.error());
  }
  return r;
}

DNSStatus Manager::GetStatus() {
  // Held to the end so that the settings in the answer belong to one state; the files and the
  // service state are read live.
  std::shared_lock lock(mu_);
  DNSStatus st;
  st.active_servers = settings_.servers;
  if (auto peers = host::ReadFile(peer_servers_file_); peers && peers->has_value()) {
    for (auto& server : ParsePeerServers(**peers)) {
      if (std::find(st.active_servers.begin(), st.active_servers.end(), server) == st.active_servers.end()) {
        st.active_servers.push_back(std::move(server));
      }
    }
  }
  st.allow_remote_requests = settings_.allow_remote_requests;
  st.cache_size = settings_.cache_size;
  // Disabled records are counted too.
  st.static_count = static_cast<std::int64_t>(settings_.static_records.size());
  st.domain = settings_.domain;
  if (auto resolv = host::ReadFile(resolv_path_); resolv && resolv->has_value()) {
    st.resolv_conf_content = std::move(**resolv);
  }
  st.service_running = dnsmasq_.IsActive();
  return st;
}

}  // namespace quenzo::dns

// Compiles the store's members for DNSSettings here, from the definitions in record_store_impl.h.
// It stands outside quenzo::dns because an explicit instantiation must be in a namespace that
// encloses the template.
template class quenzo::host::RecordStore<quenzo::dns::DNSSettings>;
