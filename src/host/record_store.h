// The record store: how every settings-backed manager keeps its file.
//
//   host::RecordStore<BridgeConfigStore> store_{"/etc/norvane-router/bridge.json", {.mode = 0644, .source = "[Bridge] "}};
//   store_.Load(records_);                        // stored values over the defaults; a damaged file is logged
//   ...
//   auto done = store_.Commit(records_, [&](BridgeConfigStore& next) -> core::Result<void> {
//     next.bridges.push_back(bridge);             // the change, made on a copy
//     return {};
//   });                                           // saved, and only then the copy replaces records_
//
// Load: a missing file leaves the defaults; a file that cannot be read or
// decoded (bytes after its JSON value included) is logged with the source
// prefix and the defaults serve, while the damaged bytes are moved aside as
// NAME.bad-TIMESTAMP by the next save instead of being lost.
//
// Commit: the operation's change runs on a copy of the live records; the copy
// is saved atomically, and the live records are replaced only when the save
// succeeded. A change that fails, or a save that fails, leaves the live
// records as they were and returns the error, so a failed write is never
// reported as success and never kept in memory only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::host {

struct RecordStoreOptions {
  mode_t mode = 0600;
  mode_t dir_mode = 0755;
  // Prefix of the log lines, such as "[Bridge] ".
  std::string source;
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
        limits_(options.limits) {}

  const std::filesystem::path& path() const { return file_.path(); }
  SettingsFile& file() { return file_; }

  // Reads the file over value, which holds the defaults.
  LoadStatus Load(T& value) {
    LoadStatus loaded = LoadJsonInto(file_, value, limits_);
    if (loaded.damaged()) {
      logging::Printf("%sSettings file %s cannot be used, starting from defaults (kept aside at the next save): %v",
                      source_, file_.path().native(), loaded.error());
    }
    return loaded;
  }

  // Writes value atomically; a damaged file is moved aside first.
  core::Result<void> Save(const T& value) { return SaveJson(file_, value); }

  // Runs change on a copy of live, saves the copy and then moves it into
  // live. change returns core::Result<R>; its value is returned on success.
  template <class F>
  auto Commit(T& live, F&& change) -> std::invoke_result_t<F, T&> {
    using R = std::invoke_result_t<F, T&>;
    T next = live;
    R result = std::forward<F>(change)(next);
    if (!result) {
      return result;
    }
    if (auto saved = Save(next); !saved) {
      return R(core::Fail(std::move(saved).error()));
    }
    live = std::move(next);
    return result;
  }

 private:
  SettingsFile file_;
  std::string source_;
  core::json::Limits limits_;
};

}  // namespace quenzo::host
