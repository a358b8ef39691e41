/*
 * Keeps the tunnel records and one worker per running tunnel, and takes each change through
 * checking, building, storing and publishing. Save and SetState prepare a record and pass it to
 * Change, which gives tunnel::ReplaceWorker the steps as callbacks; Delete stores the removal
 * first and stops the worker after it. Where both locks are needed, change_mu_ is taken before
 * mu_, and workers are built and stopped without mu_. The clamp and link hooks run once both are
 * released.
 */
#include "eoip/manager.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "eoip/gre.h"
#include "host/record_store_impl.h"
#include "host/tunnel_links.h"
#include "logging/log_store.h"
#include "tunnel/record_file.h"
#include "tunnel/worker_change.h"

namespace quenzo::eoip {

namespace {

// Six colon-separated pairs of hexadecimal digits, a unicast address.
bool IsUnicastMAC(std::string_view text) {
  if (text.size() != 17) {
    return false;
  }
  for (std::size_t i = 0; i < 17; ++i) {
    // Positions 2, 5, 8, 11 and 14 must hold colons, the others hexadecimal digits.
    if (i % 3 == 2 ? text[i] != ':' : core::HexDigitValue(text[i]) < 0) {
      return false;
    }
  }
  // The group bit is the lowest bit of the first byte, so it sits in the second digit: "02"
  // passes, "01" is refused.
  return (core::HexDigitValue(text[1]) & 1) == 0 && text != "00:00:00:00:00:00";
}

// An IPv4-mapped IPv6 address passes too and the text is kept as given, which is why later
// comparisons unmap both sides.
bool IsIPv4(std::string_view text) {
  auto ip = core::ParseIP(text);
  return ip && ip->Unmap().Is4();
}

}  // namespace

std::string GenerateMAC() {
  std::array<unsigned char, 3> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    random = {};
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return core::Sprintf("02:64:%02x:%02x:%02x:%02x", random[0], random[1], random[2], ts.tv_nsec % 256);
}

// Null options fall back to the host defaults. Objects passed in are borrowed and must outlive the
// manager.
Manager::Manager(ManagerOptions options)
    : io_(options.io != nullptr ? *options.io : host::DefaultTunnelIO()),
      runner_(options.runner != nullptr ? *options.runner : host::DefaultRunner()),
      netlink_(options.netlink != nullptr ? *options.netlink : host::DefaultNetlink()),
      now_(options.now),
      keepalive_(options.keepalive),
      hubs_(io_),
      store_(options.file.empty() ? std::filesystem::path(kDefaultStorePath) : options.file,
             {.mode = 0644, .source = "[EoIP] "}) {
  std::vector<EoIPInstance> stored;
  store_.Load(stored);
  for (EoIPInstance& t : stored) {
    if (t.id.empty()) {
      continue;  // a null entry
    }
    std::string id = t.id;
    // Of two stored records with the same id, the later one wins.
    tunnels_[id] = std::move(t);
  }
}

Manager::~Manager() { Shutdown(); }

void Manager::StartAll() {
  std::vector<std::string> made;
  {
    std::lock_guard changes(change_mu_);
    for (const auto& [id, t] : tunnels_) {
      if (t.disabled) {
        continue;
      }
      // Building runs without mu_, so List can answer meanwhile. The loop may keep its place in
      // tunnels_ because records are added and erased only under change_mu_.
      auto worker = BuildWorker(t);
      std::lock_guard lock(mu_);
      if (worker) {
        made.push_back(t.name);
      }
      PublishLocked(id, std::move(worker));
    }
  }
  ClampChanged();
  for (const std::string& name : made) {
    LinkRemade(name);
  }
}

// The workers are moved out under mu_ and stopped after it is released. A second call, such as the
// destructor's after an explicit one, finds an empty table and does nothing.
void Manager::Shutdown() {
  std::lock_guard changes(change_mu_);
  std::map<std::string, std::unique_ptr<Worker>, std::less<>> stopping;
  {
    std::lock_guard lock(mu_);
    stopping.swap(workers_);
  }
  for (auto& [id, w] : stopping) {
    w->Stop();
  }
}

// Without a worker the counters keep their last values and only running is reset; the readable
// totals are made anew either way.
void Manager::RefreshLocked(EoIPInstance& t) const {
  if (auto it = workers_.find(t.id); it != workers_.end()) {
    const Worker& w = *it->second;
    t.running = w.IsRunning();
    t.rx_bytes = w.rx_bytes();
    t.rx_packets = w.rx_packets();
    t.tx_bytes = w.tx_bytes();
    t.tx_packets = w.tx_packets();
  } else {
    t.running = false;
  }
  t.rx_human = core::FormatBytes(t.rx_bytes);
  t.tx_human = core::FormatBytes(t.tx_bytes);
}

// Gives the first IPv4 address listed on the link, or nothing when the link, its address list or
// such an address is missing.
std::optional<std::string> Manager::LinkAddress(std::string_view name) const {
  if (auto link = netlink_.LinkByName(name)) {
    if (auto addrs = netlink_.ListAddresses(AF_INET, link->index)) {
      for (const host::Address& a : *addrs) {
        if (a.prefix.address.Is4()) {
          return a.prefix.ToString();
        }
      }
    }
  }
  return std::nullopt;
}

std::vector<EoIPInstance> Manager::List() {
  std::vector<EoIPInstance> out;
  // Running tunnels without an address: a running tunnel's link is this
  // router's, while a stopped tunnel's name may be another link's.
  std::vector<std::pair<std::string, std::string>> unaddressed;
  {
    std::lock_guard lock(mu_);
    out.reserve(tunnels_.size());
    for (auto& [id, t] : tunnels_) {
      RefreshLocked(t);
      out.push_back(t);
      if (t.ip_address.empty() && workers_.contains(id)) {
        unaddressed.emplace_back(id, t.name);
      }
    }
  }
  // An address put on the link by hand becomes the record's (and the file's
  // at the next write); the lookups run without the lock.
  for (const auto& [id, name] : unaddressed) {
    auto address = LinkAddress(name);
    if (!address) {
      continue;
    }
    // The copies in out were made before the lookup, so they are filled separately from the stored
    // record.
    for (EoIPInstance& t : out) {
      if (t.id == id) {
        t.ip_address = *address;
      }
    }
    std::lock_guard lock(mu_);
    // The record is looked up again because it may have been deleted, or given an address, while
    // mu_ was free; an address set meanwhile is kept.
    if (auto it = tunnels_.find(id); it != tunnels_.end() && it->second.ip_address.empty()) {
      it->second.ip_address = *address;
    }
  }
  std::sort(out.begin(), out.end(), [](const EoIPInstance& a, const EoIPInstance& b) {
    // Two tunnels may share a tunnel_id when their peers differ, so the name settles the order.
    return a.tunnel_id != b.tunnel_id ? a.tunnel_id < b.tunnel_id : a.name < b.name;
  });
  return out;
}

// The order of the checks matters: remote_address is dereferenced after parsing further down,
// which relies on the IsIPv4 test before it. The query to the host comes last, once the record
// itself has passed.
core::Result<void> Manager::CheckLocked(const EoIPInstance& t) const {
  if (auto r = core::CheckTextLength("id", t.id); !r) {
    return core::Fail(std::move(r).error().WithKind(core::ErrorKind::kInvalid));
  }
  // Reserving the prefix keeps a tunnel's name from matching the far end of another tunnel's pair.
  if (!core::IsInterfaceName(t.name) || t.name.starts_with("ep_")) {
    return core::Fail(core::Invalid(
        "invalid name %q: a link name of 1 to 15 letters, digits, '.', '-' or '_', not starting with '.', '-' or "
        "\"ep_\"",
        t.name));
  }
  const std::string far = FarEndName(t.name);
  for (const auto& [id, other] : tunnels_) {
    if (id == t.id) {
      continue;
    }
    if (other.name == t.name) {
      return core::Fail(core::Invalid("name %q is already used by tunnel %s", t.name, id));
    }
    // Different names can share a far end because it is cut to 15 bytes: "branch-east-1" and
    // "branch-east-2" both give "ep_branch-east-".
    if (FarEndName(other.name) == far) {
      return core::Fail(core::Invalid("name %q gives the far end %s of tunnel %s", t.name, far, id));
    }
  }
  if (!IsIPv4(t.remote_address)) {
    return core::Fail(core::Invalid("invalid remote address: %s", t.remote_address));
  }
  // The far end is one host: frames sent to a group or to every host reach
  // whoever listens, and the router floods them.
  if (!core::IsHostAddress(core::ParseIP(t.remote_address)->Unmap())) {
    return core::Fail(core::Invalid(
        "invalid remote_address %q: the peer's address, not 0.0.0.0/8, multicast or broadcast", t.remote_address));
  }
  if (!t.local_address.empty() && !IsIPv4(t.local_address)) {
    return core::Fail(core::Invalid("invalid local_address %q: an IPv4 address", t.local_address));
  }
  if (!t.ip_address.empty()) {
    const auto prefix = core::ParseCIDR(t.ip_address);
    if (!prefix) {
      return core::Fail(core::Invalid("invalid ip_address %q: an address with its prefix length", t.ip_address));
    }
    if (!core::IsHostAddress(prefix->address)) {
      return core::Fail(core::Invalid(
          "invalid ip_address %q: an address of this router, not 0.0.0.0/8, multicast or broadcast", t.ip_address));
    }
  }
  if (!IsUnicastMAC(t.mac_address)) {
    return core::Fail(core::Invalid("invalid mac_address %q: six bytes as aa:bb:cc:dd:ee:ff, unicast", t.mac_address));
  }
  if (t.mtu < kMinMTU || t.mtu > kMaxMTU) {
    return core::Fail(core::Invalid("mtu must be between %d and %d", kMinMTU, kMaxMTU));
  }
  if (auto r = core::CheckTextLength("comment", t.comment); !r) {
    return core::Fail(std::move(r).error().WithKind(core::ErrorKind::kInvalid));
  }
  // The peer and the tunnel id pick a GRE packet's tunnel: of two tunnels
  // alike in both, one would never receive. Bound to two addresses of this
  // router, each takes only what is sent to its own.
  const core::IPAddress remote = core::ParseIP(t.remote_address)->Unmap();
  for (const auto& [id, other] : tunnels_) {
    const auto other_remote = core::ParseIP(other.remote_address);
    // Records loaded from the file did not pass through these checks, so another tunnel's remote
    // address may fail to parse; such a record is passed over.
    if (id == t.id || other.tunnel_id != t.tunnel_id || !other_remote || other_remote->Unmap() != remote) {
      continue;
    }
    const auto local = core::ParseIP(t.local_address);
    const auto other_local = core::ParseIP(other.local_address);
    // Both tunnels must name a local address, and the two must differ. If either leaves it out,
    // the pair counts as a conflict.
    if (local && other_local && local->Unmap() != other_local->Unmap()) {
      continue;
    }
    return core::Fail(core::Conflict("remote_address %s with tunnel_id %d is already tunnel %s (%s)", t.remote_address,
                                     t.tunnel_id, other.name, id));
  }
  // Links of the names that this tunnel's worker does not hold, and that are
  // no pair this daemon left, belong to another program or the host.
  const auto running = workers_.find(t.id);
  // A renamed tunnel fails this test, since its worker still holds links of the old name; the new
  // names are then checked on the host like those of a new tunnel. Saving under the same name
  // skips the check, which would otherwise meet the tunnel's own links.
  const bool holds_names = running != workers_.end() && running->second->name() == t.name;
  if (!holds_names) {
    return host::CheckVethPairFree(netlink_, t.name, far);
  }
  return {};
}

core::Result<void> Manager::CommitLocked(const std::function<void(Records&)>& change) {
  // The last argument gives a record's stored form, which here is the record unchanged.
  return tunnel::CommitById(store_, tunnels_, change, [](const EoIPInstance& t) { return t; });
}

core::Result<void> Manager::Save(EoIPInstance& inst) {
  {
    std::lock_guard changes(change_mu_);
    if (inst.name.empty()) {
      inst.name = core::Sprintf("eoip-tunnel%d", inst.tunnel_id);
    }
    if (inst.tunnel_id < 1 || inst.tunnel_id > 65535) {
      return core::Fail(core::Invalid("tunnel_id must be between 1 and 65535"));
    }
    if (inst.remote_address.empty()) {
      return core::Fail(core::Invalid("remote_address is required"));
    }
    if (inst.mtu == 0) {
      inst.mtu = kDefaultMTU;  // none given; a negative one is refused
    }
    if (inst.mac_address.empty()) {
      inst.mac_address = GenerateMAC();
    }
    // A given id that matches no record creates a tunnel under that id; one that matches replaces
    // its record.
    if (inst.id.empty()) {
      inst.id = core::UnixNanoID("eoip");
    }
    // This must precede CheckLocked, which takes only a plain address in local_address. When
    // ip_address is already set nothing is moved, and the check judges local_address as it was
    // sent.
    if (inst.local_address.find('/') != std::string::npos && inst.ip_address.empty()) {
      inst.ip_address = std::exchange(inst.local_address, std::string());
    }
    if (auto checked = CheckLocked(inst); !checked) {
      return checked;
    }
    // Whatever state the caller sent is dropped; the outcome of the change decides it.
    inst.last_error.clear();
    inst.running = false;
    if (auto changed = Change(inst); !changed) {
      inst.last_error = changed.error().Message();
      return changed;
    }
  }
  // The inner block has ended, so change_mu_ is free and a hook may call back into the manager.
  ClampChanged();
  if (!inst.disabled) {
    LinkRemade(inst.name);
  }
  return {};
}

core::Result<void> Manager::SetState(std::string_view id, bool disabled) {
  std::string name;
  {
    std::lock_guard changes(change_mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) {
      return core::Fail(core::NotFound("tunnel not found"));
    }
    // The change is made on a copy, so the stored record keeps its settings if Change refuses.
    EoIPInstance next = it->second;
    next.disabled = disabled;
    next.last_error.clear();
    if (auto changed = Change(next); !changed) {
      // Refused: the tunnel stays as it was; the cause shows in its listing.
      std::lock_guard lock(mu_);
      tunnels_[next.id].last_error = changed.error().Message();
      return changed;
    }
    name = next.name;
  }
  ClampChanged();
  if (!disabled) {
    LinkRemade(name);
  }
  return {};
}

core::Result<void> Manager::Delete(std::string_view id) {
  {
    std::lock_guard changes(change_mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) {
      return core::Fail(core::NotFound("tunnel not found"));
    }
    // The commit erases the record that it points to, so the key is copied first for finding the
    // worker.
    const std::string key = it->first;
    {
      std::lock_guard lock(mu_);
      // Storing comes first: if the write fails, the tunnel keeps both its record and its worker.
      // The lock ends with this block because TakeWorker locks mu_ itself, and a std::mutex cannot
      // be taken twice by one thread.
      if (auto saved = CommitLocked([&](Records& next) { next.erase(key); }); !saved) {
        return saved;
      }
    }
    if (auto w = TakeWorker(key)) {
      w->Stop();
    }
  }
  ClampChanged();
  return {};
}

// A record not found is passed as an empty before, which marks a new tunnel. The callbacks take
// mu_ only around table access, so stopping and building a worker do not hold it.
core::Result<void> Manager::Change(const EoIPInstance& next) {
  const auto it = tunnels_.find(next.id);
  return tunnel::ReplaceWorker<EoIPInstance, Worker>({
      .before = it != tunnels_.end() ? std::optional<EoIPInstance>(it->second) : std::nullopt,
      .next = next,
      .stop =
          [&] {
            std::unique_ptr<Worker> old = TakeWorker(next.id);
            if (old) {
              old->Stop();
              // The totals would go with the worker, so they are put into the record, where the
              // carry step reads them.
              FoldCounters(next.id, *old);
            }
            return old != nullptr;
          },
      // Traffic totals are live figures, not settings: they carry on from the
      // worker just stopped (or the record), whatever the change sent.
      .carry =
          [&](EoIPInstance& t) {
            std::lock_guard lock(mu_);
            // at() throws for an unknown id, so this step needs a record already in the table.
            const EoIPInstance& now = tunnels_.at(t.id);
            t.rx_bytes = now.rx_bytes;
            t.rx_packets = now.rx_packets;
            t.tx_bytes = now.tx_bytes;
            t.tx_packets = now.tx_packets;
          },
      .build = [&](const EoIPInstance& t) { return BuildWorker(t); },
      .refuse = {},
      .commit =
          [&](const EoIPInstance& t) {
            std::lock_guard lock(mu_);
            return CommitLocked([&](Records& records) { records[t.id] = t; });
          },
      .publish =
          [&](const EoIPInstance& t, core::Result<std::unique_ptr<Worker>> worker, tunnel::Published) {
            std::lock_guard lock(mu_);
            PublishLocked(t.id, std::move(worker));
          },
  });
}

// Names are tested again because records loaded from the file skip CheckLocked. For the same
// reason two may be equal, and std::unique drops only neighbours, hence the sort before it.
std::vector<std::string> Manager::ClampMssLinks() {
  std::lock_guard lock(mu_);
  std::vector<std::string> links;
  for (const auto& [id, t] : tunnels_) {
    if (t.clamp_mss && !t.disabled && core::IsInterfaceName(t.name)) {
      links.push_back(t.name);
    }
  }
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  return links;
}

void Manager::OnClampChange(std::function<void()> changed) {
  std::lock_guard lock(hook_mu_);
  clamp_changed_ = std::move(changed);
}

void Manager::ClampChanged() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu_);
    // The hook runs from a copy with hook_mu_ free, so it may itself call OnClampChange without
    // deadlock. A hook just replaced may therefore still be running, and what it refers to must
    // live long enough.
    hook = clamp_changed_;
  }
  if (hook) {
    hook();
  }
}

// The worker gets references to members of this manager, hubs_ among them, so it must not outlive
// the manager.
core::Result<std::unique_ptr<Worker>> Manager::BuildWorker(const EoIPInstance& t) {
  return Worker::New(
      t, {.io = io_, .runner = runner_, .netlink = netlink_, .hubs = hubs_, .now = now_, .keepalive = keepalive_});
}

// A failed build only marks the record and leaves workers_ alone. A successful result must hold a
// worker, since it is used without a null test.
void Manager::PublishLocked(const std::string& id, core::Result<std::unique_ptr<Worker>> worker) {
  auto it = tunnels_.find(id);
  if (!worker) {
    if (it != tunnels_.end()) {
      it->second.last_error = worker.error().Message();
      it->second.running = false;
    }
    return;
  }
  if (it != tunnels_.end()) {
    it->second.last_error.clear();
  }
  (*worker)->Start();
  // Start comes before the entry is made, so a worker found in the table has been started. The
  // assignment destroys a worker still held under this id; Change has taken the old one out by
  // then.
  workers_[id] = std::move(*worker);
}

// Ownership passes to the caller, who stops the worker after mu_ is released. From here on List
// shows the tunnel as not running, even while Stop is at work.
std::unique_ptr<Worker> Manager::TakeWorker(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = workers_.find(id);
  if (it == workers_.end()) {
    return nullptr;
  }
  std::unique_ptr<Worker> w = std::move(it->second);
  workers_.erase(it);
  return w;
}

void Manager::FoldCounters(std::string_view id, const Worker& w) {
  std::lock_guard lock(mu_);
  if (auto it = tunnels_.find(id); it != tunnels_.end()) {
    // The totals are copied, not added, because a worker starts counting from the record's
    // figures. A record at 1000 bytes whose worker took 200 more reads 1200 here; adding would
    // give 2200.
    it->second.rx_bytes = w.rx_bytes();
    it->second.rx_packets = w.rx_packets();
    it->second.tx_bytes = w.tx_bytes();
    it->second.tx_packets = w.tx_packets();
    it->second.running = false;
  }
}

void Manager::OnLinkRemade(std::function<void(std::string_view)> remade) {
  std::lock_guard lock(hook_mu_);
  link_remade_ = std::move(remade);
}

// The hook gets a view of the caller's string, so it must copy a name that it keeps beyond the
// call.
void Manager::LinkRemade(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = link_remade_;
  }
  if (hook) {
    hook(name);
  }
}

}  // namespace quenzo::eoip

// The header declares this instantiation extern, so other sources rely on this one definition and
// would fail to link without it. It needs the member bodies from host/record_store_impl.h,
// included above.
template class quenzo::host::RecordStore<std::vector<quenzo::eoip::EoIPInstance>>;
