// Settings files as JSON records: the typed layer over SettingsFile and the
// codec of core/json.h.
//
//   host::SettingsFile file("/etc/norvane-router/dns/settings.json", 0600);
//   Settings settings = Defaults();
//   auto loaded = host::LoadJsonInto(file, settings);   // stored values over the defaults
//   if (loaded.damaged()) log("... %v", loaded.error()); // the file is kept aside at the next save
//   ...
//   if (auto r = host::SaveJson(file, settings); !r) return r;
//
// A file that cannot be read or decoded is marked damaged, so the next save
// moves its bytes aside instead of losing them (see SettingsFile).
//
// Files are decoded within core::json::kDefaultLimits, like request bodies.
// A reader whose file can lawfully hold more (long address lists, one record
// per interface of a large router) passes raised limits; a file beyond its
// reader's limits counts as damaged.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "host/load_result.h"
#include "host/settings_file.h"

namespace quenzo::host {

namespace internal {

// Reads the file and decodes it into out (whose members the file does not
// name keep their values); out is only changed when everything decoded.
template <class T>
LoadStatus LoadJsonOver(SettingsFile& file, T& out, const core::json::Limits& limits) {
  auto bytes = file.Load();  // marks the file damaged when it cannot be read
  if (!bytes) {
    return LoadStatus::Damaged(std::move(bytes).error());
  }
  if (!bytes->has_value()) {
    return LoadStatus::Missing();
  }
  T candidate = out;
  if (auto r = core::json::DecodeDocumentInto(**bytes, candidate, limits); !r) {
    file.MarkDamaged();
    return LoadStatus::Damaged(core::Errorf("decode %s: %w", file.path().native(), r.error()));
  }
  out = std::move(candidate);
  return LoadStatus::Loaded(std::monostate{});
}

// As LoadJsonOver, but a file that reads as JSON and decodes only in part
// (a member of the wrong type, bytes after the value) still gives out what
// did decode; the file counts as damaged all the same.
template <class T>
LoadStatus LoadJsonKeepingDecoded(SettingsFile& file, T& out, const core::json::Limits& limits) {
  auto bytes = file.Load();
  if (!bytes) {
    return LoadStatus::Damaged(std::move(bytes).error());
  }
  if (!bytes->has_value()) {
    return LoadStatus::Missing();
  }
  core::Result<void> decoded;
  if (auto whole = core::json::ParseDocument(**bytes, limits)) {
    decoded = core::json::FromValue(*whole, out);
  } else {
    // Bytes after the value: the value itself still counts.
    if (auto first = core::json::Parse(**bytes, limits)) {
      (void)core::json::FromValue(*first, out);
    }
    decoded = core::Fail(std::move(whole).error());
  }
  if (!decoded) {
    file.MarkDamaged();
    return LoadStatus::Damaged(core::Errorf("decode %s: %w", file.path().native(), decoded.error()));
  }
  return LoadStatus::Loaded(std::monostate{});
}

}  // namespace internal

// Loads a value-initialised T from the file.
template <class T>
LoadResult<T> LoadJson(SettingsFile& file, const core::json::Limits& limits = core::json::kDefaultLimits) {
  T value{};
  auto r = internal::LoadJsonOver(file, value, limits);
  switch (r.state()) {
    case LoadState::kLoaded:
      return LoadResult<T>::Loaded(std::move(value));
    case LoadState::kDamaged:
      return LoadResult<T>::Damaged(r.error());
    case LoadState::kMissing:
      break;
  }
  return LoadResult<T>::Missing();
}

// Loads the file over value, which holds the defaults: members the file names
// replace them. value is left untouched when the file is missing or damaged.
template <class T>
LoadStatus LoadJsonInto(SettingsFile& file, T& value, const core::json::Limits& limits = core::json::kDefaultLimits) {
  return internal::LoadJsonOver(file, value, limits);
}

// Writes the value in the settings-file form (core::json::EncodeSettings).
template <class T>
core::Result<void> SaveJson(SettingsFile& file, const T& value) {
  return file.Save(core::json::EncodeSettings(value));
}

}  // namespace quenzo::host
