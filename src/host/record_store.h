// The record store: how every settings-backed manager keeps its file.
//
//   host::RecordStore<BridgeConfigStore> store_{"/etc/norvane-router/bridge.json", {.mode = 0644, .source = "[Bridge]
//   "}}; store_.Load(records_);                        // stored values over the defaults; a damaged file is logged
//   ...
//   auto done = store_.Commit(records_, [&](BridgeConfigStore& next) -> core::Result<void> {
//     next.bridges.push_back(bridge);             // the change, made on a copy
//     return {};
//   });                                           // saved, and only then the copy replaces records_
//
// Opening the store removes the temporary files that a writer killed
// mid-write left next to the file (".NAME.tmpXXXXXX").
//
// Load: a missing file leaves the defaults; a file that cannot be read or
// decoded (bytes after its JSON value included) is logged with the source
// prefix and the defaults serve (or what did decode, DamagePolicy::
// kKeepDecoded), while the damaged bytes are moved aside as
// NAME.bad-TIMESTAMP by the next save instead of being lost. A record
// holding a text with a control character is left out and logged, the
// others load, and the file is kept aside the same way (see
// host/settings_json.h).
//
// Saves follow a symbolic link to its target and keep the replaced file's
// mode, owner and group (WriteFileAtomic).
//
// A manager's header names its stores' record types with extern template, and
// the module's source that defines the records instantiates them, so the
// loading and saving code of each record type is compiled once; that source
// alone includes the definitions (and the JSON codec they use):
//
//   // header                                        // source
//   #include "host/record_store.h"                   #include "host/record_store_impl.h"
//   extern template class host::RecordStore<X>;      template class host::RecordStore<X>;
//
// Commit: the operation's change runs on a copy of the live records; the copy
// is saved atomically, and the live records are replaced only when the save
// succeeded (live records of another shape than the file's name the
// projection that turns them into what is saved). A change that fails, or a save that fails, leaves the live
// records as they were and returns the error, so a failed write is never
// reported as success and never kept in memory only.
//
// A change that the host must take as well (a configuration file rendered and
// a daemon restarted, a ruleset loaded) names an apply step, which runs on the
// saved copy between the save and the publication:
//
//   auto done = store_.CommitApplying(records_, change, [&](const Records& next) {
//     return RenderAndRestart(next);              // the host takes the change
//   });
//
// When apply fails, the file gets its previous content back (a file that did
// not exist is removed, a damaged one moved back), the live records stay as
// they were and apply's error is returned: the stored file, the live records
// and (when apply undoes its own steps) the host agree again.
//
// A manager whose apply step runs host commands without its records lock
// passes that lock: it is released for the save and the apply step and taken
// again to publish. Changes must then run one at a time under another lock
// the manager holds across the whole commit (its change lock), so the live
// records cannot change between the copy and the publication:
//
//   std::lock_guard changes(change_mu_);          // one change at a time
//   std::unique_lock lock(mu_);                   // readers wait only for the copy and the publication
//   auto done = store_.CommitApplying(lock, records_, change, apply);
//
// Several stores changed together (the files of one manager) go through
// CommitStores: the save step writes each store through StoreSaves, a failed
// save or apply puts back every file written, and the records are published
// together.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_decl.h"
#include "host/load_result.h"
#include "host/settings_file.h"

namespace quenzo::host {

// What a file that exists but cannot be used leaves in memory.
enum class DamagePolicy {
  // The defaults the caller passed to Load: nothing of the file.
  kDefaults,
  // Whatever of the file did decode (a member of the wrong type leaves only
  // that member at its default; a value followed by more bytes is kept
  // whole); nothing for a file that is no JSON at all.
  kKeepDecoded,
};

struct RecordStoreOptions {
  mode_t mode = 0600;
  mode_t dir_mode = 0755;
  // Prefix of the log lines, such as "[Bridge] ".
  std::string source{};
  DamagePolicy on_damage = DamagePolicy::kDefaults;
  // Replaces the standard log line for a damaged file, for a manager whose
  // line is fixed elsewhere (it may log nothing and report later).
  std::function<void(const core::Error&)> log_damaged{};
  // What the file may hold (see settings_json.h); raised only for files whose
  // records can lawfully exceed the defaults.
  core::json::Limits limits = core::json::kDefaultLimits;
  // Records with control characters in a text: left out (kLeaveOut), or
  // kept (kKeep) for a manager that keeps them stored and never applies them.
  core::json::ControlTexts control_texts = core::json::ControlTexts::kLeaveOut;
};

template <class T>
class RecordStore;

// The files one change wrote: put back together, the last written first,
// when the change fails.
class StoreSaves {
 public:
  StoreSaves() = default;
  StoreSaves(const StoreSaves&) = delete;
  StoreSaves& operator=(const StoreSaves&) = delete;
  // Puts back what was written unless Keep ran.
  ~StoreSaves();

  // Saves value into store, keeping what the file held.
  template <class T>
  core::Result<void> Save(RecordStore<T>& store, const T& value);

  // The change stands: nothing is put back.
  void Keep() { written_.clear(); }
  // Puts every file written back; a file that cannot be put back is logged
  // (it then holds the refused change while memory and host do not).
  void PutBack();

 private:
  struct Written {
    SettingsFile* file;
    std::string source;
    SettingsFile::Previous previous;
  };
  void Add(SettingsFile& file, const std::string& source, SettingsFile::Previous previous);

  std::vector<Written> written_;
};

// The general commit: change runs on a copy of live (-> core::Result<R>);
// save(StoreSaves&, const L& next) writes the copy into the stores;
// apply(const L& next) has the host take it (-> core::Result<void>); only
// then does the copy replace live. A failed change, save or apply changes
// nothing: the files written are put back and the error is returned.
template <class L, class F, class S, class A>
auto CommitStores(L& live, F&& change, S&& save, A&& apply) -> std::invoke_result_t<F, L&> {
  using R = std::invoke_result_t<F, L&>;
  L next = live;
  R result = std::forward<F>(change)(next);
  if (!result) {
    return result;
  }
  StoreSaves saves;
  core::Result<void> done = std::forward<S>(save)(saves, std::as_const(next));
  if (done) {
    done = std::forward<A>(apply)(std::as_const(next));
  }
  if (!done) {
    saves.PutBack();
    return R(core::Fail(std::move(done).error()));
  }
  saves.Keep();
  live = std::move(next);
  return result;
}

// CommitStores for a manager whose lock guards live but is not held across
// the save and the apply step: lock (held on entry, on return too) is
// released once the copy is changed and taken again to publish. The caller
// runs its changes one at a time by a lock of its own held across the call.
template <class Lock, class L, class F, class S, class A>
auto CommitStoresReleasing(Lock& lock, L& live, F&& change, S&& save, A&& apply) -> std::invoke_result_t<F, L&> {
  using R = std::invoke_result_t<F, L&>;
  L next = live;
  R result = std::forward<F>(change)(next);
  if (!result) {
    return result;
  }
  lock.unlock();
  StoreSaves saves;
  core::Result<void> done = std::forward<S>(save)(saves, std::as_const(next));
  if (done) {
    done = std::forward<A>(apply)(std::as_const(next));
  }
  if (!done) {
    saves.PutBack();
  } else {
    saves.Keep();
  }
  lock.lock();
  if (!done) {
    return R(core::Fail(std::move(done).error()));
  }
  live = std::move(next);
  return result;
}

template <class T>
class RecordStore {
 public:
  RecordStore(std::filesystem::path path, const RecordStoreOptions& options)
      : file_(std::move(path), options.mode, options.dir_mode),
        source_(options.source),
        on_damage_(options.on_damage),
        log_damaged_(options.log_damaged),
        limits_(options.limits),
        control_texts_(options.control_texts) {}

  const std::filesystem::path& path() const { return file_.path(); }
  SettingsFile& file() { return file_; }

  // Reads the file over value, which holds the defaults.
  LoadStatus Load(T& value);

  // Writes value atomically; a damaged file is moved aside first. Only for
  // what start-up writes whether it is stored or not (the defaults or
  // built-in records a first start serves); a change goes through a Commit.
  core::Result<void> Save(const T& value);
  // Save, returning what the file held (StoreSaves puts it back).
  core::Result<SettingsFile::Previous> Replace(const T& value);
  const std::string& source() const { return source_; }

  // Runs change on a copy of live, saves the copy and then moves it into
  // live. change returns core::Result<R>; its value is returned on success.
  template <class F>
  auto Commit(T& live, F&& change) -> std::invoke_result_t<F, T&> {
    return Commit(live, std::forward<F>(change), [](const T& next) -> const T& { return next; });
  }

  // The same for live records kept in another shape than the file's (maps
  // keyed by id for a file of lists): to_file(next) gives what is saved.
  template <class L, class F, class P>
  auto Commit(L& live, F&& change, P&& to_file) -> std::invoke_result_t<F, L&> {
    return CommitStores(live, std::forward<F>(change), SaveAs(to_file), NoApply<L>);
  }

  // Commit with an apply step between the save and the publication (see
  // the top of this file).
  template <class F, class A>
  auto CommitApplying(T& live, F&& change, A&& apply) -> std::invoke_result_t<F, T&> {
    return CommitStores(live, std::forward<F>(change), SaveAs(Same), std::forward<A>(apply));
  }
  // The same without lock held across the save and the apply step.
  template <class Lock, class F, class A>
  auto CommitApplying(Lock& lock, T& live, F&& change, A&& apply) -> std::invoke_result_t<F, T&> {
    return CommitStoresReleasing(lock, live, std::forward<F>(change), SaveAs(Same), std::forward<A>(apply));
  }

 private:
  static const T& Same(const T& next) { return next; }
  template <class L>
  static core::Result<void> NoApply(const L& /*next*/) {
    return {};
  }
  // The save step of one store: what to_file makes of the copy.
  template <class P>
  auto SaveAs(P& to_file) {
    return [this, &to_file]<class L>(StoreSaves& saves, const L& next) -> core::Result<void> {
      return saves.Save(*this, to_file(next));
    };
  }

  SettingsFile file_;
  const std::string source_;
  const DamagePolicy on_damage_;
  const std::function<void(const core::Error&)> log_damaged_;
  const core::json::Limits limits_;
  const core::json::ControlTexts control_texts_;
};

template <class T>
core::Result<void> StoreSaves::Save(RecordStore<T>& store, const T& value) {
  auto previous = store.Replace(value);
  if (!previous) {
    return core::Fail(std::move(previous).error());
  }
  Add(store.file(), store.source(), std::move(*previous));
  return {};
}

}  // namespace quenzo::host
