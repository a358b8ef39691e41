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
// NAME.bad-TIMESTAMP by the next save instead of being lost.
//
// Saves follow a symbolic link to its target and keep the replaced file's
// mode, owner and group (WriteFileAtomic).
//
// A manager's header names its stores' record types with extern template, and
// the module's source that defines the records instantiates them, so the
// loading and saving code of each record type is compiled once:
//
//   // header                                        // source
//   extern template class host::RecordStore<X>;      template class host::RecordStore<X>;
//
// Commit: the operation's change runs on a copy of the live records; the copy
// is saved atomically, and the live records are replaced only when the save
// succeeded (live records of another shape than the file's name the
// projection that turns them into what is saved). A change that fails, or a save that fails, leaves the live
// records as they were and returns the error, so a failed write is never
// reported as success and never kept in memory only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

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
};

template <class T>
class RecordStore {
 public:
  RecordStore(std::filesystem::path path, RecordStoreOptions options)
      : file_(std::move(path), options.mode, options.dir_mode),
        source_(std::move(options.source)),
        on_damage_(options.on_damage),
        log_damaged_(std::move(options.log_damaged)),
        limits_(options.limits) {}

  const std::filesystem::path& path() const { return file_.path(); }
  SettingsFile& file() { return file_; }

  // Reads the file over value, which holds the defaults.
  LoadStatus Load(T& value);

  // Writes value atomically; a damaged file is moved aside first.
  core::Result<void> Save(const T& value);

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
    using R = std::invoke_result_t<F, L&>;
    L next = live;
    R result = std::forward<F>(change)(next);
    if (!result) {
      return result;
    }
    if (auto saved = Save(std::forward<P>(to_file)(std::as_const(next))); !saved) {
      return R(core::Fail(std::move(saved).error()));
    }
    live = std::move(next);
    return result;
  }

 private:
  SettingsFile file_;
  const std::string source_;
  const DamagePolicy on_damage_;
  const std::function<void(const core::Error&)> log_damaged_;
  const core::json::Limits limits_;
};

// Defined outside the class, so that extern template keeps them out of the
// files that only use a store.
template <class T>
LoadStatus RecordStore<T>::Load(T& value) {
  LoadStatus loaded = on_damage_ == DamagePolicy::kKeepDecoded ? internal::LoadJsonKeepingDecoded(file_, value, limits_)
                                                               : LoadJsonInto(file_, value, limits_);
  if (loaded.damaged() && log_damaged_) {
    log_damaged_(loaded.error());
  } else if (loaded.damaged()) {
    logging::Printf("%sSettings file %s cannot be used, starting from defaults (kept aside at the next save): %v",
                    source_, file_.path().native(), loaded.error());
  }
  return loaded;
}

template <class T>
core::Result<void> RecordStore<T>::Save(const T& value) {
  return SaveJson(file_, value);
}

}  // namespace quenzo::host
