#include "vpn/ppp_client_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "host/control_pipe.h"
#include "host/process_control.h"
#include "host/record_store_impl.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "vpn/ppp_client_config.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_manager.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;

// A client's file that goes with the client; one left behind is logged (it
// names a client no record holds).
void RemoveLogged(const fs::path& file) {
  if (auto removed = host::RemoveFile(file); !removed) {
    logging::Printf("[PPP] Cannot remove %s: %v", file.native(), removed.error());
  }
}

fs::path Or(const fs::path& p, const char* fallback) { return p.empty() ? fs::path(fallback) : p; }

template <class R>
R* Find(std::vector<R>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const R& r) { return r.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// The live members are the listing's: what a save carried is not kept.
template <class R>
void ClearStatus(R& r) {
  r.running = false;
  r.assigned_ip.clear();
  r.ppp_device.clear();
  r.last_error.clear();
}

// The link name pppd added to its pid file, once its link is up.
std::string LinkOfPidFile(const fs::path& pid_file) {
  auto text = host::ReadFile(pid_file);
  if (!text || !text->has_value()) {
    return {};
  }
  std::string_view t = **text;
  const std::size_t nl = t.find('\n');
  if (nl == std::string_view::npos) {
    return {};
  }
  t = t.substr(nl + 1);
  return std::string(core::TrimSpace(t.substr(0, t.find('\n'))));
}

}  // namespace

// ---------------------------------------------------------------------------
// The shared shape

template <class R>
PPPClientManager<R>::PPPClientManager(std::string kind, std::string file_name, host::CommandRunner& runner,
                                      host::Netlink& netlink, PPPClientOptions options)
    : kind_(std::move(kind)),
      runner_(runner),
      netlink_(netlink),
      options_(std::move(options)),
      ppp_dir_(Or(options_.ppp_dir, "/etc/ppp")),
      run_dir_(Or(options_.run_dir, "/var/run")),
      control_pipe_(Or(options_.control_pipe, "/var/run/xl2tpd/l2tp-control")),
      file_(Or(options_.store_dir, kDefaultVPNStoreDir) / file_name,
            {.mode = 0600, .dir_mode = 0755, .source = "[" + kind_ + "] "}) {
  file_.Load(records_);
  for (R& r : records_) {
    ClearStatus(r);
  }
  std::lock_guard lock(mu_);
  PublishRouteOwners();
}

template <class R>
PPPClientManager<R>::~PPPClientManager() {
  Stop();
}

template <class R>
host::Captured PPPClientManager<R>::Run(std::string program, std::vector<std::string> args) {
  return host::Capture(runner_,
                       {.program = std::move(program), .args = std::move(args), .timeout = options_.command_timeout});
}

template <class R>
std::vector<R> PPPClientManager<R>::Snapshot() {
  std::lock_guard lock(mu_);
  return records_;
}

template <class R>
void PPPClientManager<R>::PublishRouteOwners() {
  auto owners = std::make_shared<std::set<std::string, std::less<>>>();
  for (const R& r : records_) {
    if (r.default_route) {
      owners->insert(r.name);
    }
  }
  std::lock_guard lock(owners_mu_);
  route_owners_ = std::move(owners);
}

template <class R>
bool PPPClientManager<R>::OwnsDefaultRoute(std::string_view link) {
  std::shared_ptr<const std::set<std::string, std::less<>>> owners;
  {
    std::lock_guard lock(owners_mu_);
    owners = route_owners_;
  }
  for (const std::string& name : *owners) {
    const fs::path pid_file = run_dir_ / ("ppp-" + name + ".pid");
    if (LinkOfPidFile(pid_file) == link && host::RunningFromPidFile(pid_file, "pppd")) {
      return true;
    }
  }
  return false;
}

template <class R>
std::shared_ptr<std::mutex> PPPClientManager<R>::HostLock(const std::string& name) {
  std::lock_guard lock(host_locks_mu_);
  auto& slot = host_locks_[name];
  if (!slot) {
    slot = std::make_shared<std::mutex>();
  }
  return slot;
}

template <class R>
void PPPClientManager<R>::SetLastError(const std::string& name, std::string error) {
  std::lock_guard lock(mu_);
  if (error.empty()) {
    last_errors_.erase(name);
  } else {
    last_errors_[name] = std::move(error);
  }
}

template <class R>
void PPPClientManager<R>::EndPPPd(const std::string& name) {
  if (auto pid = host::RunningFromPidFile(run_dir_ / ("ppp-" + name + ".pid"), "pppd")) {
    host::Terminate(*pid, "pppd", std::chrono::seconds(5));
  }
}

template <class R>
core::Result<void> PPPClientManager<R>::GenerateLocked(const R* saved) {
  std::lock_guard gen(gen_mu_);
  const std::vector<R> all = Snapshot();
  return Generate(saved, all);
}

template <class R>
std::vector<R> PPPClientManager<R>::List() {
  std::vector<R> out;
  {
    std::lock_guard lock(mu_);
    out = records_;
    for (R& r : out) {
      ClearStatus(r);
      if (auto e = last_errors_.find(r.name); e != last_errors_.end()) {
        r.last_error = e->second;
      }
    }
  }
  // Each client's pppd and link from its pid file; one listing of the links
  // and one of the IPv4 addresses for all of them.
  auto links = netlink_.ListLinks();
  auto addresses = netlink_.ListAddresses(AF_INET);
  for (R& r : out) {
    const fs::path pid_file = run_dir_ / ("ppp-" + r.name + ".pid");
    if (!host::RunningFromPidFile(pid_file, "pppd")) {
      continue;
    }
    r.running = true;
    const std::string link = LinkOfPidFile(pid_file);
    if (link.empty() || !links || !addresses) {
      continue;
    }
    auto l = std::find_if(links->begin(), links->end(), [&](const host::Link& x) { return x.name == link; });
    if (l == links->end() || !l->Up()) {
      continue;
    }
    for (const host::Address& a : *addresses) {
      if (a.index == l->index) {
        r.ppp_device = link;
        r.assigned_ip = a.prefix.ToString();
        break;
      }
    }
  }
  return out;
}

template <class R>
KindCounts PPPClientManager<R>::Counts() {
  const std::vector<R> list = List();
  return {static_cast<std::int64_t>(list.size()),
          std::count_if(list.begin(), list.end(), [](const R& r) { return r.running; })};
}

template <class R>
core::Result<void> PPPClientManager<R>::Save(R record) {
  if (auto ok = Prepare(record); !ok) {
    return ok;
  }
  ClearStatus(record);
  {
    std::lock_guard lock(mu_);
    auto saved = file_.Commit(records_, [&](std::vector<R>& next) -> core::Result<void> {
      if (R* stored = Find(next, record.name)) {
        *stored = record;
      } else {
        next.push_back(record);
      }
      return {};
    });
    if (!saved) {
      return saved;
    }
    PublishRouteOwners();
  }
  if (auto generated = GenerateLocked(&record); !generated) {
    return generated;
  }
  Queue(record.name);
  return {};
}

template <class R>
core::Result<void> PPPClientManager<R>::Delete(std::string_view name_view) {
  const std::string name(name_view);
  if (!IsClientName(name)) {
    return core::Fail(core::Invalid("name: %q is not a client name", name));
  }
  {
    auto host_lock = HostLock(name);
    std::lock_guard hold(*host_lock);
    HangUp(name);
  }
  {
    std::lock_guard lock(mu_);
    auto saved = file_.Commit(records_, [&](std::vector<R>& next) -> core::Result<void> {
      std::erase_if(next, [&](const R& r) { return r.name == name; });
      return {};
    });
    if (!saved) {
      return saved;
    }
    last_errors_.erase(name);
    PublishRouteOwners();
  }
  {
    std::lock_guard gen(gen_mu_);
    Forget(name);
  }
  return GenerateLocked(nullptr);
}

template <class R>
core::Result<void> PPPClientManager<R>::SetEnabled(std::string_view name_view, bool enabled) {
  const std::string name(name_view);
  {
    std::lock_guard lock(mu_);
    if (Find(records_, name) == nullptr) {
      return core::Fail(core::NotFound("instance %q not found", name));
    }
    auto saved = file_.Commit(records_, [&](std::vector<R>& next) -> core::Result<void> {
      Find(next, name)->disabled = !enabled;
      return {};
    });
    if (!saved) {
      return saved;
    }
  }
  Queue(name);
  return {};
}

template <class R>
core::Result<void> PPPClientManager<R>::Connect(std::string_view name_view) {
  const std::string name(name_view);
  if (!IsClientName(name)) {
    return core::Fail(core::Invalid("name: %q is not a client name", name));
  }
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  HangUp(name);
  auto dialled = Dial(name);
  SetLastError(name, dialled ? std::string() : dialled.error().Message());
  return dialled;
}

template <class R>
core::Result<void> PPPClientManager<R>::Disconnect(std::string_view name_view) {
  const std::string name(name_view);
  if (!IsClientName(name)) {
    return core::Fail(core::Invalid("name: %q is not a client name", name));
  }
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  HangUp(name);
  return {};
}

template <class R>
void PPPClientManager<R>::Queue(const std::string& name) {
  std::lock_guard lock(queue_mu_);
  if (stopped_) {
    return;
  }
  if (workers_.empty()) {
    for (int i = 0; i < std::max(1, options_.workers); ++i) {
      workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
    }
  }
  if (std::find(queued_.begin(), queued_.end(), name) == queued_.end()) {
    queued_.push_back(name);
  }
  queue_cv_.notify_all();
}

template <class R>
void PPPClientManager<R>::Work(std::stop_token stop) {
  std::unique_lock lock(queue_mu_);
  while (!stop.stop_requested()) {
    auto next =
        std::find_if(queued_.begin(), queued_.end(), [this](const std::string& n) { return !busy_.contains(n); });
    if (next == queued_.end()) {
      queue_cv_.wait(lock, stop, [this] {
        return std::any_of(queued_.begin(), queued_.end(), [this](const std::string& n) { return !busy_.contains(n); });
      });
      continue;
    }
    std::string name = std::move(*next);
    queued_.erase(next);
    busy_.insert(name);
    lock.unlock();
    Reconcile(name);
    lock.lock();
    busy_.erase(name);
    queue_cv_.notify_all();
  }
}

template <class R>
void PPPClientManager<R>::Reconcile(const std::string& name) {
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  bool stored = false;
  bool disabled = false;
  {
    std::lock_guard lock(mu_);
    if (const R* r = Find(records_, name)) {
      stored = true;
      disabled = r->disabled;
    }
  }
  if (!stored) {
    return;
  }
  HangUp(name);
  if (disabled) {
    SetLastError(name, "");
    return;
  }
  auto dialled = Dial(name);
  SetLastError(name, dialled ? std::string() : dialled.error().Message());
  if (!dialled) {
    logging::Printf("[%s] %v", kind_, dialled.error());
  }
}

template <class R>
void PPPClientManager<R>::WaitIdle() {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [this] { return stopped_ || (queued_.empty() && busy_.empty()); });
}

template <class R>
void PPPClientManager<R>::Stop() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(queue_mu_);
    stopped_ = true;
    queued_.clear();
    workers = std::move(workers_);
    workers_.clear();
  }
  for (std::jthread& w : workers) {
    w.request_stop();
  }
  queue_cv_.notify_all();
  workers.clear();
}

template class PPPClientManager<PPPoEInstance>;
template class PPPClientManager<PPTPInstance>;
template class PPPClientManager<L2TPInstance>;

// ---------------------------------------------------------------------------
// PPPoE

PPPoEManager::PPPoEManager(PPPSecrets& secrets, host::CommandRunner& runner, host::Netlink& netlink,
                           PPPClientOptions options)
    : PPPClientManager("PPPoE", "pppoe_instances.json", runner, netlink, std::move(options)), secrets_(secrets) {}

bool PPPoEManager::Has(std::string_view name) {
  std::lock_guard lock(mu_);
  return Find(records_, name) != nullptr;
}

void PPPoEManager::PutSecrets() {
  const auto entries = PPPoESecretEntries(Snapshot());
  secrets_.PutSource(SecretsSource::kPPPoEClients, entries, entries);
}

core::Result<void> PPPoEManager::Prepare(PPPoEInstance& r) {
  if (r.name.empty()) {
    return core::Fail(core::Invalid("instance name is required (e.g. pppoe-out1)"));
  }
  if (r.interface.empty()) {
    r.interface = "eth0";
  }
  if (r.mtu <= 0) {
    r.mtu = 1492;
  }
  if (r.profile.empty()) {
    r.profile = "default";
  }
  if (auto ok = CheckPPPoEClient(r); !ok) {
    return ok;
  }
  if (name_taken_ && name_taken_(r.name)) {
    return core::Fail(core::Invalid("name: %q is a PPTP client's name (their peers files share a folder)", r.name));
  }
  return {};
}

core::Result<void> PPPoEManager::Generate(const PPPoEInstance* saved, const std::vector<PPPoEInstance>& all) {
  if (saved != nullptr) {
    if (auto w = host::WriteFileAtomic(ppp_dir_ / "peers" / saved->name, RenderPPPoEPeers(*saved), 0600, 0755,
                                       host::FileAttributes::kExactMode);
        !w) {
      return w;
    }
  }
  const auto entries = PPPoESecretEntries(all);
  return secrets_.SetSource(SecretsSource::kPPPoEClients, entries, entries);
}

void PPPoEManager::Forget(const std::string& name) { RemoveLogged(ppp_dir_ / "peers" / name); }

core::Result<void> PPPoEManager::Dial(const std::string& name) {
  host::Captured c = Run("pon", {name});
  if (!c.ok()) {
    return core::Fail(core::Errorf("failed to dial pppoe %s: %s: %w", name, c.output, *c.error));
  }
  return {};
}

void PPPoEManager::HangUp(const std::string& name) { EndPPPd(name); }

void PPPoEManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::vector<PPPoEInstance> changed;
  {
    std::lock_guard lock(mu_);
    auto saved = file_.Commit(records_, [&](std::vector<PPPoEInstance>& next) -> core::Result<void> {
      for (PPPoEInstance& r : next) {
        if (r.interface == old_name) {
          r.interface = std::string(new_name);
          changed.push_back(r);
        }
      }
      if (changed.empty()) {
        return core::Fail(core::Error("unchanged"));  // nothing to write
      }
      return {};
    });
    if (changed.empty()) {
      return;
    }
    if (!saved) {
      // The clients keep the old name (their peers files too); the link is
      // gone under it, so they fail to dial until changed.
      logging::Printf("[PPPoE] Interface rename %s to %s not stored: %v", old_name, new_name, saved.error());
      return;
    }
  }
  // The peers files name the interface: written again, so the next dial
  // goes out of the renamed link.
  std::lock_guard gen(gen_mu_);
  for (const PPPoEInstance& r : changed) {
    if (auto w = host::WriteFileAtomic(ppp_dir_ / "peers" / r.name, RenderPPPoEPeers(r), 0600, 0755,
                                       host::FileAttributes::kExactMode);
        !w) {
      logging::Printf("[PPPoE] %v", w.error());
    }
  }
}

// ---------------------------------------------------------------------------
// PPTP

PPTPManager::PPTPManager(PPPSecrets& secrets, PPPServerManager* ppp_server, host::CommandRunner& runner,
                         host::Netlink& netlink, PPPClientOptions options)
    : PPPClientManager("PPTP", "pptp_instances.json", runner, netlink, std::move(options)),
      secrets_(secrets),
      ppp_server_(ppp_server) {}

bool PPTPManager::Has(std::string_view name) {
  std::lock_guard lock(mu_);
  return Find(records_, name) != nullptr;
}

void PPTPManager::PutSecrets() { secrets_.PutSource(SecretsSource::kPPTPClients, PPTPSecretEntries(Snapshot()), {}); }

core::Result<void> PPTPManager::Prepare(PPTPInstance& r) {
  if (r.name.empty()) {
    return core::Fail(core::Invalid("instance name is required (e.g. pptp-out1)"));
  }
  if (r.connect_to.empty()) {
    return core::Fail(core::Invalid("server address (connect-to) is required"));
  }
  if (r.profile.empty()) {
    r.profile = kDefaultEncryptionProfile;
  }
  if (auto ok = CheckPPTPClient(r); !ok) {
    return ok;
  }
  if (name_taken_ && name_taken_(r.name)) {
    return core::Fail(core::Invalid("name: %q is a PPPoE client's name (their peers files share a folder)", r.name));
  }
  return {};
}

core::Result<void> PPTPManager::Generate(const PPTPInstance* saved, const std::vector<PPTPInstance>& all) {
  if (saved != nullptr) {
    std::optional<PPPProfile> profile =
        ppp_server_ != nullptr ? ppp_server_->GetProfile(ProfileInEffect(saved->profile)) : std::nullopt;
    if (auto w = host::WriteFileAtomic(ppp_dir_ / "peers" / saved->name, RenderPPTPPeers(*saved, profile), 0600, 0755,
                                       host::FileAttributes::kExactMode);
        !w) {
      return w;
    }
  }
  return secrets_.SetSource(SecretsSource::kPPTPClients, PPTPSecretEntries(all), {});
}

void PPTPManager::Forget(const std::string& name) { RemoveLogged(ppp_dir_ / "peers" / name); }

core::Result<void> PPTPManager::Dial(const std::string& name) {
  host::Captured c = Run("pon", {name});
  if (!c.ok()) {
    return core::Fail(core::Errorf("failed to start PPTP %s: %s: %w", name, c.output, *c.error));
  }
  return {};
}

void PPTPManager::HangUp(const std::string& name) { EndPPPd(name); }

// ---------------------------------------------------------------------------
// L2TP

L2TPManager::L2TPManager(Xl2tpdConf& xl2tpd, PPPServerManager* ppp_server, host::CommandRunner& runner,
                         host::Netlink& netlink, PPPClientOptions options)
    : PPPClientManager("L2TP", "l2tp_instances.json", runner, netlink, std::move(options)),
      xl2tpd_(xl2tpd),
      ppp_server_(ppp_server) {}

std::string L2TPManager::Sections(const std::vector<L2TPInstance>& all) const {
  std::string text;
  for (const L2TPInstance& r : all) {
    text += RenderL2TPSection(r, (ppp_dir_ / ("options.l2tpd." + r.name)).native());
  }
  return text;
}

void L2TPManager::PutSections() { xl2tpd_.PutClients(Sections(Snapshot())); }

core::Result<void> L2TPManager::Prepare(L2TPInstance& r) {
  if (r.name.empty()) {
    return core::Fail(core::Invalid("instance name is required (e.g. l2tp-out1)"));
  }
  if (r.connect_to.empty()) {
    return core::Fail(core::Invalid("server address (connect-to) is required"));
  }
  if (r.profile.empty()) {
    r.profile = kDefaultEncryptionProfile;
  }
  return CheckL2TPClient(r);
}

core::Result<void> L2TPManager::Generate(const L2TPInstance*, const std::vector<L2TPInstance>& all) {
  for (const L2TPInstance& r : all) {
    std::optional<PPPProfile> profile =
        ppp_server_ != nullptr ? ppp_server_->GetProfile(ProfileInEffect(r.profile)) : std::nullopt;
    // Each options file holds its client's password: private to root.
    if (auto w = host::WriteFileAtomic(ppp_dir_ / ("options.l2tpd." + r.name), RenderL2TPOptions(r, profile), 0600,
                                       0755, host::FileAttributes::kExactMode);
        !w) {
      return w;
    }
  }
  if (auto w = xl2tpd_.SetClients(Sections(all)); !w) {
    return w;
  }
  // xl2tpd makes its control pipe there; a dial reports a pipe that is missing.
  if (auto made = host::MakeFolder(control_pipe_.parent_path(), 0755); !made) {
    logging::Printf("[L2TP] Cannot create %s: %v", control_pipe_.parent_path().native(), made.error());
  }
  host::Captured restarted = Run("systemctl", {"restart", "xl2tpd"});
  if (!restarted.ok()) {
    return core::Fail(
        core::Errorf("failed to restart xl2tpd: %s: %w", core::TrimSpace(restarted.output), *restarted.error));
  }
  return {};
}

void L2TPManager::Forget(const std::string& name) {
  // The options file holds the client's password: it goes with the client.
  RemoveLogged(ppp_dir_ / ("options.l2tpd." + name));
}

core::Result<void> L2TPManager::Dial(const std::string& name) {
  // xl2tpd takes one command per read of its pipe: a dial right behind the
  // hang-up would be read with it and lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto w = host::WriteControlPipe(control_pipe_, "c " + name + "\n"); !w) {
    return core::Fail(core::Errorf("failed to dial l2tp %s: %w", name, w.error()));
  }
  return {};
}

void L2TPManager::HangUp(const std::string& name) {
  if (auto w = host::WriteControlPipe(control_pipe_, "d " + name + "\n"); !w) {
    // The pppd of the call is ended below all the same.
    logging::Printf("[L2TP] Cannot ask xl2tpd to hang up %s: %v", name, w.error());
  }
  EndPPPd(name);
}

}  // namespace quenzo::vpn

template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPPoEInstance>>;
template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPTPInstance>>;
template class quenzo::host::RecordStore<std::vector<quenzo::vpn::L2TPInstance>>;
