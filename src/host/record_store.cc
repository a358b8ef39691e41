#include "host/record_store.h"

#include <utility>

#include "logging/log_store.h"

namespace quenzo::host {

StoreSaves::~StoreSaves() { PutBack(); }

void StoreSaves::Add(SettingsFile& file, const std::string& source, SettingsFile::Previous previous) {
  written_.push_back(Written{.file = &file, .source = source, .previous = std::move(previous)});
}

void StoreSaves::PutBack() {
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
    if (auto r = it->file->PutBack(it->previous); !r) {
      // The file now holds the refused change while memory and the host do
      // not: the next start would load it.
      logging::Printf("%sCannot put %s back after a failed change: %v", it->source, it->file->path().native(),
                      r.error());
    }
  }
  written_.clear();
}

}  // namespace quenzo::host
