// The members of PPPClientManager<R>, the shape the PPP clients share, and
// the helpers of the PPP clients' sources. Included only by the source of
// each client kind (ppp_client_pppoe.cc, ppp_client_pptp.cc,
// ppp_client_l2tp.cc), which compiles them for its own record type.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "host/control_pipe.h"
#include "host/daemon_commit.h"
#include "host/process_control.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "vpn/ppp_client_config.h"
#include "vpn/ppp_client_manager.h"

namespace quenzo::vpn {

namespace ppp_client {

namespace fs = std::filesystem;

fs::path Or(const fs::path& p, const char* fallback);

// The pointer goes into the list itself, so it is good only until the vector is changed or
// replaced. No match gives nullptr.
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

// True when the two records make the same call: they differ at most in
// their note, which no host file holds.
template <class R>
bool SameCall(R a, R b) {
  a.comment.clear();
  b.comment.clear();
  return a == b;
}

// The link name pppd added to its pid file, once its link is up.
std::string LinkOfPidFile(const fs::path& pid_file);

}  // namespace ppp_client

// ---------------------------------------------------------------------------
// The shared shape

template <class R>
PPPClientManager<R>::PPPClientManager(std::string kind, const std::string& file_name, host::CommandRunner& runner,
                                      host::Netlink& netlink, PPPClientOptions options)
    : kind_(std::move(kind)),
      runner_(runner),
      netlink_(netlink),
      options_(std::move(options)),
      ppp_dir_(ppp_client::Or(options_.ppp_dir, "/etc/ppp")),
      run_dir_(ppp_client::Or(options_.run_dir, "/var/run")),
      control_pipe_(ppp_client::Or(options_.control_pipe, "/var/run/xl2tpd/l2tp-control")),
      file_(ppp_client::Or(options_.store_dir, kDefaultVPNStoreDir) / file_name,
            {.mode = 0600, .dir_mode = 0755, .source = "[" + kind_ + "] "}),
      queue_(options_.workers, [this](const std::string& name, std::stop_token) { Reconcile(name); }) {
  file_.Load(records_);
  for (R& r : records_) {
    ppp_client::ClearStatus(r);
  }
  // PublishRouteOwners reads records_ and leaves the locking of mu_ to its caller.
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

// Copies the records so that callers can read pid files or write host files for each client
// without holding mu_.
template <class R>
std::vector<R> PPPClientManager<R>::Snapshot() {
  std::lock_guard lock(mu_);
  return records_;
}

// Builds a fresh set and swaps the pointer instead of editing the published set, so a reader that
// copied the old pointer finishes its loop on the old set. The caller holds mu_ for records_;
// owners_mu_ is taken inside it, just for the swap.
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

// Needs only owners_mu_, and that just to copy the pointer, so it can answer without waiting for
// mu_.
template <class R>
bool PPPClientManager<R>::OwnsDefaultRoute(std::string_view link) {
  std::shared_ptr<const std::set<std::string, std::less<>>> owners;
  {
    std::lock_guard lock(owners_mu_);
    owners = route_owners_;
  }
  for (const std::string& name : *owners) {
    const std::filesystem::path pid_file = run_dir_ / ("ppp-" + name + ".pid");
    // Both tests are needed: a pid file left by a dead pppd can still say ppp0 after another pppd
    // has been given ppp0. The file is compared first, so the process is looked up only for a
    // match.
    if (ppp_client::LinkOfPidFile(pid_file) == link && host::RunningFromPidFile(pid_file, "pppd")) {
      return true;
    }
  }
  return false;
}

template <class R>
bool PPPClientManager<R>::OwnsLink(std::string_view link) {
  for (const R& r : Snapshot()) {
    const std::filesystem::path pid_file = run_dir_ / ("ppp-" + r.name + ".pid");
    if (ppp_client::LinkOfPidFile(pid_file) == link && host::RunningFromPidFile(pid_file, "pppd")) {
      return true;
    }
  }
  return false;
}

// One mutex per client name: one client's dials and hang-ups take turns while other clients go on.
// Callers keep the shared pointer in a local declared before the guard, so the mutex outlives the
// unlock. Where the methods here nest locks, the order is change_mu_, then a host lock, then mu_.
template <class R>
std::shared_ptr<std::mutex> PPPClientManager<R>::HostLock(const std::string& name) {
  return host_locks_.Get(name);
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

// The process name is checked along with the pid, so a stale pid file whose number now belongs to
// another program ends nothing. With no pppd running this does nothing, so callers can hang up
// before a dial without asking first.
template <class R>
void PPPClientManager<R>::EndPPPd(const std::string& name) {
  if (auto pid = host::RunningFromPidFile(run_dir_ / ("ppp-" + name + ".pid"), "pppd")) {
    host::Terminate(*pid, "pppd", std::chrono::seconds(5));
  }
}

template <class R>
core::Result<void> PPPClientManager<R>::RewriteUsing(std::string_view profile,
                                                     const std::function<core::Result<void>(const R&)>& write) {
  for (const R& r : Snapshot()) {
    if (ProfileInEffect(r.profile) != profile) {
      continue;
    }
    if (auto w = write(r); !w) {
      return w;
    }
  }
  return {};
}

// The default, for a kind with nothing more to do once its files are written. CommitLocked also
// calls it with the two lists swapped, to go back, so an override must work in both directions.
template <class R>
core::Result<ClientChange> PPPClientManager<R>::TakeFiles(const std::vector<R>&, const std::vector<R>&) {
  return ClientChange{};
}

// Save and Delete change the records through here. The change edits next, the list to be, and
// names the records whose files are to be written or removed; WriteFiles puts those files into a
// DaemonCommit, and TakeFiles runs as that commit is taken. The caller holds change_mu_ but not
// mu_, which is locked here.
template <class R>
core::Result<ClientChange> PPPClientManager<R>::CommitLocked(const Change& change) {
  std::unique_lock lock(mu_);
  const std::vector<R> before = records_;
  std::vector<R> written;
  std::vector<std::string> removed;
  ClientChange outcome;
  auto done = file_.CommitApplying(
      lock, records_, [&](std::vector<R>& next) { return change(next, written, removed); },
      [&](const std::vector<R>& next) -> core::Result<void> {
        // The shared files' writer first: the commit goes before it.
        auto shared = HoldSharedFiles();
        host::DaemonCommit commit("[" + kind_ + "] ");
        if (auto w = WriteFiles(commit, written, removed, next); !w) {
          return w;
        }
        return commit.Take(
            [&]() -> core::Result<void> {
              auto taken = TakeFiles(before, next);
              if (!taken) {
                return core::Fail(taken.error());
              }
              outcome = std::move(*taken);
              return {};
            },
            [&]() -> core::Result<void> {
              auto back = TakeFiles(next, before);
              return back ? core::Result<void>{} : core::Fail(back.error());
            });
      });
  if (!done) {
    return core::Fail(done.error());
  }
  PublishRouteOwners();
  return outcome;
}

// Status is worked out at each call: the last error comes from last_errors_ under mu_, the rest
// from pid files and netlink after mu_ is released, so slow host queries do not hold up others
// waiting for it.
template <class R>
std::vector<R> PPPClientManager<R>::List() {
  std::vector<R> out;
  {
    std::lock_guard lock(mu_);
    out = records_;
    for (R& r : out) {
      ppp_client::ClearStatus(r);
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
    const std::filesystem::path pid_file = run_dir_ / ("ppp-" + r.name + ".pid");
    if (!host::RunningFromPidFile(pid_file, "pppd")) {
      continue;
    }
    r.running = true;
    const std::string link = ppp_client::LinkOfPidFile(pid_file);
    // pppd runs but its pid file names no link yet, or a listing failed: the client is shown as
    // running, with no device or address.
    if (link.empty() || !links || !addresses) {
      continue;
    }
    auto l = std::find_if(links->begin(), links->end(), [&](const host::Link& x) { return x.name == link; });
    if (l == links->end() || !l->Up()) {
      continue;
    }
    // The link's first IPv4 address is taken: with ppp0 at index 7, the first address whose index
    // is 7. A link that is up without one leaves both fields empty.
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

// Goes through List, so it costs the same host queries. Running means a live pppd, not a working
// link: three clients with two pppds, one of them still negotiating, give 3 and 2.
template <class R>
KindCounts PPPClientManager<R>::Counts() {
  const std::vector<R> list = List();
  return {static_cast<std::int64_t>(list.size()),
          std::count_if(list.begin(), list.end(), [](const R& r) { return r.running; })};
}

// Returns once the record and its files are stored. A queue worker makes the call later, so a
// failed dial shows in last_error and not in this result.
template <class R>
core::Result<ClientChange> PPPClientManager<R>::Save(R record) {
  if (auto ok = Prepare(record); !ok) {
    return core::Fail(ok.error());
  }
  ppp_client::ClearStatus(record);
  std::lock_guard changes(change_mu_);
  // A client saved as it is stored (its note aside) keeps its call: pppd
  // and xl2tpd read nothing new, so nothing is hung up or dialled.
  bool redial = true;
  auto saved = CommitLocked([&](std::vector<R>& next, std::vector<R>& written, std::vector<std::string>&) {
    if (R* stored = ppp_client::Find(next, record.name)) {
      // Compared before the overwrite, while the old record is still there. A save that changes
      // just the note gives false; a new name does not get here and keeps redial true.
      redial = !ppp_client::SameCall(*stored, record);
      *stored = record;
    } else {
      next.push_back(record);
    }
    written.push_back(record);
    return core::Result<void>{};
  });
  if (!saved) {
    return saved;
  }
  if (redial) {
    Queue(record.name);
  }
  return saved;
}

template <class R>
core::Result<ClientChange> PPPClientManager<R>::Delete(std::string_view name_view) {
  const std::string name(name_view);
  if (!IsClientName(name)) {
    return core::Fail(core::Invalid("name: %q is not a client name", name));
  }
  std::lock_guard changes(change_mu_);
  auto deleted = CommitLocked([&](std::vector<R>& next, std::vector<R>&, std::vector<std::string>& removed) {
    std::erase_if(next, [&](const R& r) { return r.name == name; });
    removed.push_back(name);
    return core::Result<void>{};
  });
  if (!deleted) {
    // Refused: the client keeps its files and its call.
    return deleted;
  }
  {
    std::lock_guard lock(mu_);
    last_errors_.erase(name);
  }
  // A worker may have read the record before it was deleted and be dialling now. Waiting for its
  // lock puts this hang-up after that dial; a worker that comes later finds no record and stops.
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  HangUp(name);
  return deleted;
}

template <class R>
core::Result<void> PPPClientManager<R>::SetEnabled(std::string_view name_view, bool enabled) {
  const std::string name(name_view);
  {
    // The flag is in no host file: stored without the daemon.
    std::lock_guard changes(change_mu_);
    // Held from the check through the commit, so the record found here is still in the list when
    // the lambda uses Find's pointer unchecked.
    std::lock_guard lock(mu_);
    if (ppp_client::Find(records_, name) == nullptr) {
      return core::Fail(core::NotFound("instance %q not found", name));
    }
    auto saved = file_.Commit(records_, [&](std::vector<R>& next) -> core::Result<void> {
      ppp_client::Find(next, name)->disabled = !enabled;
      return {};
    });
    if (!saved) {
      return saved;
    }
  }
  // Queued even if the flag already had this value: enabling an enabled client hangs up and dials
  // again.
  Queue(name);
  return {};
}

template <class R>
bool PPPClientManager<R>::Stored(const std::string& name) {
  std::lock_guard lock(mu_);
  return ppp_client::Find(records_, name) != nullptr;
}

// Dials in the caller's thread and does not look at disabled, so a disabled client can be brought
// up by hand. A dial error goes both to the caller and to last_errors_.
template <class R>
core::Result<void> PPPClientManager<R>::Connect(std::string_view name_view) {
  const std::string name(name_view);
  if (!IsClientName(name)) {
    return core::Fail(core::Invalid("name: %q is not a client name", name));
  }
  if (!Stored(name)) {
    return core::Fail(core::NotFound("instance %q not found", name));
  }
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  HangUp(name);
  auto dialled = Dial(name);
  SetLastError(name, dialled ? std::string() : dialled.error().Message());
  return dialled;
}

// Changes neither the record nor its flag, so the next Reconcile of an enabled client dials it
// again.
template <class R>
core::Result<void> PPPClientManager<R>::Disconnect(std::string_view name_view) {
  const std::string name(name_view);
  if (!IsClientName(name)) {
    return core::Fail(core::Invalid("name: %q is not a client name", name));
  }
  if (!Stored(name)) {
    return core::Fail(core::NotFound("instance %q not found", name));
  }
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  HangUp(name);
  return {};
}

template <class R>
void PPPClientManager<R>::Queue(const std::string& name) {
  queue_.Push(name);
}

// Run by the queue's workers. It acts on the record as it is when its turn comes, not as it was
// when queued, so several pushes of one name end in the latest state.
template <class R>
void PPPClientManager<R>::Reconcile(const std::string& name) {
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  bool stored = false;
  bool disabled = false;
  {
    std::lock_guard lock(mu_);
    if (const R* r = ppp_client::Find(records_, name)) {
      stored = true;
      disabled = r->disabled;
    }
  }
  if (!stored) {
    return;
  }
  HangUp(name);
  if (disabled) {
    // An error from an earlier dial says nothing about a client that is meant to be down.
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
void PPPClientManager<R>::Stop() {
  queue_.Stop();
}

}  // namespace quenzo::vpn
