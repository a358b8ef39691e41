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
//
// A text holding a control character (see core/json.h) is never taken: the
// outermost list or map entry holding it is left out and logged, with the
// rest of the file loaded, and the file is kept aside at the next save as a
// damaged one is (core::json::ControlTexts::kLeaveOut). A reader that keeps
// such records to refuse them itself passes kKeep.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "host/load_result.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::host {

// How a settings file's texts with control characters are taken, and the
// prefix of the log lines of the entries left out.
struct StoredTexts {
  core::json::ControlTexts rule = core::json::ControlTexts::kLeaveOut;
  std::string_view source{};
};

namespace internal {

// Decodes v into out under the rule: the entries left out are logged and
// the file marked to be kept aside.
template <class T>
core::Result<void> DecodeStored(SettingsFile& file, const core::json::Value& v, T& out, const StoredTexts& texts) {
  std::vector<core::Error> left_out;
  core::Result<void> r = core::json::FromValue(v, out, texts.rule, &left_out);
  for (const core::Error& e : left_out) {
    logging::Printf("%sSettings file %s: %v", texts.source, file.path().native(), e);
  }
  if (!left_out.empty()) {
    file.MarkDamaged();
  }
  return r;
}

// Reads the file and decodes it into out (whose members the file does not
// name keep their values); out is only changed when everything decoded.
template <class T>
LoadStatus LoadJsonOver(SettingsFile& file, T& out, const core::json::Limits& limits, const StoredTexts& texts = {}) {
  auto bytes = file.Load();  // marks the file damaged when it cannot be read
  if (!bytes) {
    return LoadStatus::Damaged(std::move(bytes).error());
  }
  if (!bytes->has_value()) {
    return LoadStatus::Missing();
  }
  T candidate = out;
  core::Result<void> r;
  if (auto v = core::json::ParseDocument(**bytes, limits)) {
    r = DecodeStored(file, *v, candidate, texts);
  } else {
    r = core::Fail(std::move(v).error());
  }
  if (!r) {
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
LoadStatus LoadJsonKeepingDecoded(SettingsFile& file, T& out, const core::json::Limits& limits,
                                  const StoredTexts& texts = {}) {
  auto bytes = file.Load();
  if (!bytes) {
    return LoadStatus::Damaged(std::move(bytes).error());
  }
  if (!bytes->has_value()) {
    return LoadStatus::Missing();
  }
  core::Result<void> decoded;
  if (auto whole = core::json::ParseDocument(**bytes, limits)) {
    decoded = DecodeStored(file, *whole, out, texts);
  } else {
    // Bytes after the value: the value itself still counts.
    if (auto first = core::json::Parse(**bytes, limits)) {
      (void)DecodeStored(file, *first, out, texts);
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
LoadResult<T> LoadJson(SettingsFile& file, const core::json::Limits& limits = core::json::kDefaultLimits,
                       const StoredTexts& texts = {}) {
  T value{};
  auto r = internal::LoadJsonOver(file, value, limits, texts);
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
LoadStatus LoadJsonInto(SettingsFile& file, T& value, const core::json::Limits& limits = core::json::kDefaultLimits,
                        const StoredTexts& texts = {}) {
  return internal::LoadJsonOver(file, value, limits, texts);
}

// Writes the value in the settings-file form (core::json::EncodeSettings).
template <class T>
core::Result<void> SaveJson(SettingsFile& file, const T& value) {
  return file.Save(core::json::EncodeSettings(value));
}

}  // namespace quenzo::host
