/*
 * Holds the tunnel records, saves every change to them, and runs a TunnelRunner for each tunnel
 * that is started. A change holds change_mu_ from start to end and takes mu_ only while the maps
 * are touched or the records committed, so listings go on while a device is made or a runner
 * stops. Code under change_mu_ may read the maps without mu_, because nothing else writes them
 * then. Save checks a record, then lets tunnel::ReplaceWorker drive the stop, build, commit and
 * publish steps; the other operations commit first and then start or stop the runner.
 */
#include "zororov/manager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/record_store_impl.h"
#include "logging/log_store.h"
#include "tunnel/record_file.h"
#include "tunnel/worker_change.h"
#include "zororov/device.h"

namespace quenzo::zororov {

namespace {

// The record as the file holds it: every live figure zeroed.
TunnelInstance Stored(TunnelInstance t) {
  // A caller may save a record it got from a listing, live figures included. Clearing them here
  // keeps old traffic counts and errors out of the records.
  t.running = false;
  t.active_peer_endpoint.clear();
  t.last_handshake.clear();
  t.compression_ratio.clear();
  t.rx_bytes = t.tx_bytes = t.raw_bytes_in = t.raw_bytes_out = t.wire_bytes_in = t.wire_bytes_out = 0;
  t.saved_bytes = t.packets_rx = t.packets_tx = t.compressed_packets = t.raw_packets = 0;
  t.dropped_packets = t.raw_bytes_sent = 0;
  t.last_error.clear();
  return t;
}

// Only the directory of the records file is used, so two record files in one directory share one
// counters file.
std::filesystem::path CountersBeside(const std::filesystem::path& file) {
  return file.parent_path() / kCountersFileName;
}

// The address of an address or prefix text.
std::optional<core::IPAddress> AddressOf(std::string_view text) {
  if (auto ip = core::ParseIP(text)) {
    return ip;
  }
  if (auto prefix = core::ParseCIDR(text)) {
    return prefix->address;
  }
  return std::nullopt;
}

// Two subnets share addresses when the wider one holds the other's address.
bool Overlap(const core::IPPrefix& a, const core::IPPrefix& b) {
  if (a.address.family != b.address.family) {
    return false;
  }
  const core::IPPrefix& wider = a.bits <= b.bits ? a : b;
  const core::IPPrefix& narrower = a.bits <= b.bits ? b : a;
  return wider.Contains(narrower.address);
}

}  // namespace

core::Result<std::string> GenerateSecureKey() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success only with 1; its failures are 0 or -1, so a test for zero alone
  // would let an unfilled buffer become a key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return core::Fail(core::Error("the random source failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7", so 32 bytes give the 64 characters reserved
    // above.
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

// A null io, runner or netlink takes the host's default, and an empty file the default path.
// counters_ is built from store_.path(), so the class must declare store_ before counters_.
Manager::Manager(ManagerOptions options)
    : io_(options.io != nullptr ? *options.io : host::DefaultTunnelIO()),
      runner_(options.runner != nullptr ? *options.runner : host::DefaultRunner()),
      netlink_(options.netlink != nullptr ? *options.netlink : host::DefaultNetlink()),
      now_(options.now),
      keepalive_(options.keepalive),
      store_(options.file.empty() ? std::filesystem::path(kDefaultInstancesFile) : options.file,
             {.mode = 0600,
              .source = "[ZoroROV] ",
              .log_damaged =
                  [](const core::Error& e) { logging::Printf("[ZoroROV] Error loading saved instances: %v", e); }}),
      counters_(CountersBeside(store_.path())) {
  std::vector<TunnelInstance> stored;
  store_.Load(stored);
  for (TunnelInstance& t : stored) {
    // Counter floors go by key, not by tunnel, so the record's id is handed over with the floor
    // name derived from its key. A record without a key has no such name.
    if (!t.psk.empty()) {
      counters_.Adopt(t.id, FloorName(DeriveKey(t.psk)));
    }
    // The id is copied first because the assignment evaluates its right side, which moves t away,
    // before the index on the left. If two stored records share an id, the later one wins.
    std::string id = t.id;
    instances_[id] = Stored(std::move(t));
  }
}

Manager::~Manager() { Shutdown(); }

void Manager::StartAll() {
  // change_mu_ keeps instances_ still during the loop. mu_ must not be held here, since
  // StartRunner takes it itself. One tunnel that fails does not keep the rest from starting.
  std::lock_guard changes(change_mu_);
  for (const auto& [id, t] : instances_) {
    if (t.disabled) {
      continue;
    }
    if (auto started = StartRunner(t); !started) {
      logging::Printf("[ZoroROV] Failed to auto-start tunnel %s (%s): %v", t.name, id, started.error());
    }
  }
}

void Manager::Shutdown() {
  std::lock_guard changes(change_mu_);
  std::map<std::string, std::unique_ptr<TunnelRunner>, std::less<>> stopping;
  {
    std::unique_lock lock(mu_);
    // The runners leave the map under the lock and are stopped after it is released, so a listing
    // meanwhile shows the tunnels as not running instead of waiting. A second call finds the map
    // empty, which lets the destructor follow an explicit Shutdown. The disabled flags stay as
    // they were.
    stopping.swap(runners_);
  }
  for (auto& [id, runner] : stopping) {
    runner->Stop();
  }
}

// The caller holds mu_, shared or exclusive, so that the record and its runner are read as one
// state.
TunnelInstance Manager::LiveLocked(const TunnelInstance& t) const {
  if (auto it = runners_.find(t.id); it != runners_.end()) {
    TunnelInstance live = it->second->GetTelemetry();
    // The runner reports on the record it was built from, while these two fields can change in the
    // stored one. For example, between the commit in ToggleState and the stop that follows, the
    // listing already shows the tunnel as disabled.
    live.disabled = t.disabled;
    live.comment = t.comment;
    return live;
  }
  TunnelInstance stored = t;
  stored.running = false;
  // Without a runner, the reason the last start failed is the only error to show; the stored
  // record's own last_error was cleared by Stored.
  if (auto it = start_errors_.find(t.id); it != start_errors_.end()) {
    stored.last_error = it->second;
  }
  return stored;
}

std::vector<TunnelInstance> Manager::List() {
  std::vector<TunnelInstance> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(instances_.size());
    for (const auto& [id, t] : instances_) {
      out.push_back(LiveLocked(t));
    }
  }
  // Sorting works on copies and needs no lock. Records loaded from the file have not passed
  // CheckLocked, so names may repeat; the stable sort then keeps the order of instances_.
  std::stable_sort(out.begin(), out.end(),
                   [](const TunnelInstance& a, const TunnelInstance& b) { return a.name < b.name; });
  return out;
}

SummaryStats Manager::GetSummaryStats() {
  SummaryStats s;
  std::uint64_t raw = 0;
  std::uint64_t wire = 0;
  for (const TunnelInstance& t : List()) {
    ++s.total_tunnels;
    s.active_tunnels += t.running ? 1 : 0;
    s.total_rx_bytes += t.rx_bytes;
    s.total_tx_bytes += t.tx_bytes;
    s.total_saved_bytes += t.saved_bytes;
    // Raw bytes only of the packets that went out: a tunnel without a peer
    // reads packets it never sends, which no wire bytes stand against.
    raw += t.raw_bytes_sent;
    wire += t.wire_bytes_out;
  }
  // The ratio is taken over the sums, so busy tunnels weigh more. Tunnels with 1000 raw to 600
  // wire bytes and 500 to 300 give RatioText(1500, 900), not a mean of two ratios.
  s.average_ratio = RatioText(raw, wire);
  s.algorithm_crypto = kAlgorithmCrypto;
  s.algorithm_compress = kAlgorithmCompress;
  return s;
}

std::string Manager::DefaultName() const {
  // The count is only a starting point. With zororov1 and zororov2 stored, n starts at 2, which is
  // taken, and zororov3 is tried next. Names of links already on the host are passed over too.
  for (std::size_t n = instances_.size();; ++n) {
    std::string name = core::Sprintf("zororov%d", n);
    const bool stored =
        std::any_of(instances_.begin(), instances_.end(), [&](const auto& entry) { return entry.second.name == name; });
    if (!stored && !netlink_.LinkByName(name)) {
      return name;
    }
  }
}

// Needs change_mu_, not mu_: it reads the maps and asks the host, which may take time. Save fills
// in the defaults first, so the final record is what is judged, and the first rule broken is the
// one reported.
core::Result<void> Manager::CheckLocked(const TunnelInstance& t) const {
  if (auto r = core::CheckTextLength("id", t.id); !r) {
    return r;
  }
  if (!core::IsInterfaceName(t.name)) {
    return core::Fail(core::Invalid(
        "invalid name %q: a link name of 1 to 15 letters, digits, '.', '-' or '_', not starting with '.' or '-'",
        t.name));
  }
  for (const auto& [id, other] : instances_) {
    // The tunnel's own record is skipped by id, here and in the port and key checks below, or
    // saving an existing tunnel again would clash with itself.
    if (id != t.id && other.name == t.name) {
      return core::Fail(core::Invalid("name %q is already used by tunnel %s", t.name, id));
    }
  }
  // The mode decides the half of the counter space this end sends in.
  if (t.mode.empty()) {
    return core::Fail(core::Invalid("mode is required: server or client"));
  }
  if (!core::EqualFoldASCII(t.mode, "server") && !core::EqualFoldASCII(t.mode, "client")) {
    return core::Fail(core::Invalid("invalid mode %q: server or client", t.mode));
  }
  if (t.listen_port > 65535) {
    return core::Fail(core::Invalid("listen_port must be between 0 and 65535"));
  }
  // Two tunnels cannot listen on one port: the second would never run.
  if (const std::uint16_t port = LocalPortOf(t); port != 0) {
    for (const auto& [id, other] : instances_) {
      if (id != t.id && LocalPortOf(other) == port) {
        return core::Fail(core::Conflict("listen_port: %d is the listen port of tunnel %s (%s)", port, other.name, id));
      }
    }
  }
  if (!t.remote_endpoint.empty()) {
    auto split = host::SplitHostPort(t.remote_endpoint);
    if (!split || (!core::ParseIP(split->first) && !core::IsHostName(split->first))) {
      return core::Fail(
          core::Invalid("invalid remote_endpoint %q: host:port with a port of 1 to 65535", t.remote_endpoint));
    }
  }
  if (!t.local_address.empty()) {
    const auto prefix = core::ParseCIDR(t.local_address);
    if (!prefix) {
      return core::Fail(core::Invalid("invalid local_address %q: an address with its prefix length", t.local_address));
    }
    // The kernel puts no 0.0.0.0/8 address on the device, and a multicast or
    // broadcast one is no address of this router: the listing would show an
    // address the link does not have.
    if (!core::IsHostAddress(prefix->address)) {
      return core::Fail(
          core::Invalid("invalid local_address %q: an address of this router, not 0.0.0.0/8, multicast or broadcast",
                        t.local_address));
    }
  }
  if (!t.local_address.empty()) {
    if (auto r = CheckSubnetFreeLocked(t); !r) {
      return r;
    }
  }
  if (!t.peer_address.empty()) {
    const auto peer = AddressOf(t.peer_address);
    if (!peer) {
      return core::Fail(core::Invalid("invalid peer_address %q", t.peer_address));
    }
    // The tunnel's far end is one host: a multicast or broadcast "peer"
    // would have the kernel send the tunnel's traffic to a group.
    if (!core::IsHostAddress(*peer)) {
      return core::Fail(core::Invalid(
          "invalid peer_address %q: the far end's address, not 0.0.0.0/8, multicast or broadcast", t.peer_address));
    }
  }
  if (t.psk.empty()) {
    return core::Fail(core::Invalid("psk is required"));
  }
  // The key is the digest of the text alone: a short text is guessed from
  // one captured datagram.
  if (t.psk.size() < kMinPSKBytes) {
    return core::Fail(core::Invalid("psk must be at least %d bytes", kMinPSKBytes));
  }
  if (auto r = core::CheckStoredText("psk", t.psk); !r) {
    return core::Fail(std::move(r).error().WithKind(core::ErrorKind::kInvalid));
  }
  if (t.mtu < kMinMTU || t.mtu > kMaxMTU) {
    return core::Fail(core::Invalid("mtu must be between %d and %d", kMinMTU, kMaxMTU));
  }
  if (auto r = core::CheckTextLength("comment", t.comment); !r) {
    return core::Fail(std::move(r).error().WithKind(core::ErrorKind::kInvalid));
  }
  // One key per tunnel: both directions of a tunnel use it, so two tunnels
  // of one key would take each other's datagrams and could repeat nonces.
  for (const auto& [id, other] : instances_) {
    if (id != t.id && other.psk == t.psk) {
      return core::Fail(core::Conflict("psk is already the key of tunnel %s (%s): every tunnel needs a key of its own",
                                       other.name, id));
    }
  }
  // A link of the name that this tunnel's runner does not hold, and that is
  // no veth pair this daemon left, belongs to another program.
  const auto running = runners_.find(t.id);
  // A tunnel running as zororov0 and saved under that name skips the link check, since the link
  // found would be its own. Renamed to zororov1, it does not hold the new name yet and is checked.
  const bool holds_name = running != runners_.end() && running->second->GetTelemetry().name == t.name;
  if (!holds_name) {
    return host::CheckVethPairFree(netlink_, t.name, FarEndName(t.name));
  }
  return {};
}

core::Result<void> Manager::CheckSubnetFreeLocked(const TunnelInstance& t) const {
  const auto mine = core::ParseCIDR(t.local_address);
  if (!mine) {
    return {};  // refused as a form by the caller
  }
  // The tunnel's own links (under its new and its stored name) may hold it.
  std::vector<std::string> own = {t.name, FarEndName(t.name)};
  // On a rename the old link may still be up, because the old runner is stopped only after the
  // checks. Without the stored name here, the tunnel's own address would count as a clash.
  if (auto stored = instances_.find(t.id); stored != instances_.end()) {
    own.push_back(stored->second.name);
    own.push_back(FarEndName(stored->second.name));
  }
  auto links = netlink_.ListLinks();
  auto addresses = netlink_.ListAddresses(mine->address.family);
  // If either list cannot be read the save is refused, as an overlap could not be ruled out.
  if (!links || !addresses) {
    return core::Fail(
        core::Errorf("cannot read the router's addresses: %w", !links ? links.error() : addresses.error()));
  }
  // A subnet another link has, put on the tunnel as well, sends that
  // link's neighbours into the tunnel: the router loses them.
  for (const host::Address& a : *addresses) {
    const auto link =
        std::find_if(links->begin(), links->end(), [&](const host::Link& l) { return l.index == a.index; });
    // Addresses are matched to links by index. One whose link is not in the list is passed over,
    // as are those on the tunnel's own links.
    if (link == links->end() || std::find(own.begin(), own.end(), link->name) != own.end()) {
      continue;
    }
    if (Overlap(*mine, a.prefix)) {
      return core::Fail(core::Invalid(
          "invalid local_address %q: its subnet overlaps %s on %s, whose neighbours the tunnel would take",
          t.local_address, a.prefix.ToString(), link->name));
    }
  }
  return {};
}

// Callers hold change_mu_ and also mu_ exclusively, since readers under a shared mu_ must not see
// instances_ while it changes. The change function must edit the Instances it is given, not
// instances_ itself.
core::Result<void> Manager::CommitLocked(const std::function<void(Instances&)>& change) {
  return tunnel::CommitById(store_, instances_, change, [](const TunnelInstance& t) { return Stored(t); });
}

core::Result<TunnelInstance> Manager::Save(TunnelInstance t) {
  std::lock_guard changes(change_mu_);
  // An empty id asks for a new tunnel. An id that is not stored is kept and also makes a new one.
  if (t.id.empty()) {
    t.id = core::UnixNanoID("zororov");
  }
  if (t.name.empty()) {
    t.name = DefaultName();
  }
  if (t.mtu <= 0) {
    t.mtu = kDefaultMTU;
  }
  if (t.mode == "server" && t.listen_port <= 0) {
    t.listen_port = kDefaultServerPort;
  }
  if (t.created_at.IsZero()) {
    t.created_at = core::Time::Now();
  }
  if (auto checked = CheckLocked(t); !checked) {
    return core::Fail(std::move(checked).error());
  }
  t = Stored(std::move(t));
  const auto it = instances_.find(t.id);
  // The old record goes in as a copy, since the commit changes the map that holds it. The
  // callbacks use t and this by reference and take mu_ themselves, so Save must not hold mu_
  // across this call.
  auto changed = tunnel::ReplaceWorker<TunnelInstance, TunnelRunner>({
      .before = it != instances_.end() ? std::optional<TunnelInstance>(it->second) : std::nullopt,
      .next = t,
      .stop = [&] { return StopRunner(t.id); },
      .carry = {},
      .build = [&](const TunnelInstance& r) { return NewRunner(r); },
      // A port another program holds is refused like one another tunnel
      // holds: the tunnel could never run there. Any other failure (its
      // device refused) leaves the tunnel stored, its listing saying why.
      .refuse = [&](const core::Error& e) -> std::optional<core::Error> {
        // Returning nullopt lets the save go ahead without a runner; the error then reaches the
        // publish step and is kept for the listing.
        if (!e.Is(host::PortInUse())) {
          return std::nullopt;
        }
        const std::uint16_t port = LocalPortOf(t);
        if (auto holder = io_.UdpPortHolder(port)) {
          return core::Conflict("listen_port: %d is in use by %s", port, *holder);
        }
        return core::Conflict("listen_port: %d is in use", port);
      },
      .commit = [&](const TunnelInstance& r) -> core::Result<void> {
        std::unique_lock lock(mu_);
        if (auto saved = CommitLocked([&](Instances& next) { next[r.id] = r; }); !saved) {
          return core::Fail(core::Errorf("failed to save configuration: %w", saved.error()));
        }
        return {};
      },
      .publish =
          [&](const TunnelInstance& r, core::Result<std::unique_ptr<TunnelRunner>> runner, tunnel::Published as) {
            if (!runner && as == tunnel::Published::kChanged) {
              logging::Printf("[ZoroROV] Warning: saved tunnel %s but failed to start: %v", r.name, runner.error());
            } else if (!runner) {
              logging::Printf("[ZoroROV] Cannot start tunnel %s again: %v", r.name, runner.error());
            }
            PublishRunner(r.id, std::move(runner));
          },
  });
  if (!changed) {
    return core::Fail(std::move(changed).error());
  }
  std::shared_lock lock(mu_);
  // Read after publishing, so the answer already carries the runner's figures or the reason it
  // failed to start.
  return LiveLocked(t);
}

core::Result<void> Manager::Delete(std::string_view id) {
  std::lock_guard changes(change_mu_);
  {
    std::unique_lock lock(mu_);
    // The record goes before the runner: if saving fails, the tunnel stays stored and running. An
    // unknown id changes nothing and still succeeds.
    if (auto saved = CommitLocked([&](Instances& next) {
          if (auto it = next.find(id); it != next.end()) {
            next.erase(it);
          }
        });
        !saved) {
      return saved;
    }
  }
  // The key's counter floor stays: a tunnel made again with the key goes on
  // above it.
  StopRunner(id);
  return {};
}

core::Result<void> Manager::StartTunnel(std::string_view id) {
  std::lock_guard changes(change_mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) {
    return core::Fail(core::NotFound("tunnel not found: %s", id));
  }
  // The key is copied because a commit may replace the map's entries and leave the iterator
  // dangling; the record is looked up afresh afterwards.
  const std::string key = it->first;
  // Starting a disabled tunnel by hand also enables it for good, so StartAll will include it from
  // then on.
  if (it->second.disabled) {
    std::unique_lock lock(mu_);
    if (auto saved = CommitLocked([&](Instances& next) { next[key].disabled = false; }); !saved) {
      return saved;
    }
  }
  return StartRunner(instances_.at(key));
}

core::Result<void> Manager::StopTunnel(std::string_view id) {
  std::lock_guard changes(change_mu_);
  // The disabled flag is not touched, so StartAll starts this tunnel again; ToggleState is the
  // lasting way. An id without a runner is no error.
  StopRunner(id);
  return {};
}

core::Result<void> Manager::ToggleState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) {
    return core::Fail(core::NotFound("tunnel not found: %s", id));
  }
  const std::string key = it->first;
  {
    std::unique_lock lock(mu_);
    // The flag is saved before the runner is touched, so a failed save leaves the tunnel as it
    // was. Enabling a tunnel that already runs restarts it.
    if (auto saved = CommitLocked([&](Instances& next) { next[key].disabled = disabled; }); !saved) {
      return saved;
    }
  }
  if (disabled) {
    StopRunner(key);
    return {};
  }
  return StartRunner(instances_.at(key));
}

core::Result<std::unique_ptr<TunnelRunner>> Manager::NewRunner(const TunnelInstance& t) {
  // The device's commands and the socket run without the records lock.
  return TunnelRunner::New(
      t,
      {.io = io_, .runner = runner_, .netlink = netlink_, .counters = counters_, .now = now_, .keepalive = keepalive_});
}

// The id's old runner must have been stopped before this, as StartRunner does; the assignment
// below would otherwise replace it without a Stop. Start runs before mu_ is taken, so listings do
// not wait for it and see the runner only once started.
void Manager::PublishRunner(const std::string& id, core::Result<std::unique_ptr<TunnelRunner>> runner) {
  if (!runner) {
    std::unique_lock lock(mu_);
    start_errors_[id] = runner.error().Message();
    return;
  }
  (*runner)->Start();
  std::unique_lock lock(mu_);
  runners_[id] = std::move(*runner);
}

core::Result<void> Manager::StartRunner(const TunnelInstance& t) {
  // The old runner goes first so that its device name and port are free for the new one. This also
  // clears the last start error.
  StopRunner(t.id);
  auto runner = NewRunner(t);
  // The outcome is noted before runner is moved into PublishRunner. A failure is thus both
  // returned and kept for the listing.
  core::Result<void> started = runner ? core::Result<void>() : core::Fail(runner.error());
  PublishRunner(t.id, std::move(runner));
  return started;
}

bool Manager::StopRunner(std::string_view id) {
  std::unique_ptr<TunnelRunner> stopping;
  {
    std::unique_lock lock(mu_);
    if (auto it = runners_.find(id); it != runners_.end()) {
      // Taken out of the map under the lock but stopped outside it, so a slow Stop does not hold
      // up listings.
      stopping = std::move(it->second);
      runners_.erase(it);
    }
    if (auto it = start_errors_.find(id); it != start_errors_.end()) {
      start_errors_.erase(it);
    }
  }
  if (stopping) {
    stopping->Stop();
  }
  // The pointer is still set after Stop, so this tells whether a runner was there; Save passes the
  // answer on to ReplaceWorker.
  return stopping != nullptr;
}

}  // namespace quenzo::zororov

// Emits the store's member code for this record type here, where record_store_impl.h supplies the
// definitions. A program may hold only one such instantiation definition per type.
template class quenzo::host::RecordStore<std::vector<quenzo::zororov::TunnelInstance>>;
