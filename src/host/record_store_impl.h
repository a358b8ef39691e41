// The loading and saving code of host::RecordStore<T>, with the JSON codec
// it runs: included only by the source that instantiates a store's record
// type (template class host::RecordStore<X>), so the files that merely use
// a store never compile the codec.
#pragma once

#include <utility>

#include "core/json.h"
#include "host/record_store.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::host {

template <class T>
LoadStatus RecordStore<T>::Load(T& value) {
  const StoredTexts texts{.rule = control_texts_, .source = source_};
  LoadStatus loaded = on_damage_ == DamagePolicy::kKeepDecoded
                          ? internal::LoadJsonKeepingDecoded(file_, value, limits_, texts)
                          : LoadJsonInto(file_, value, limits_, texts);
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

template <class T>
core::Result<SettingsFile::Previous> RecordStore<T>::Replace(const T& value) {
  return file_.Replace(core::json::EncodeSettings(value));
}

}  // namespace quenzo::host
