// The tunnel managers' records, kept in memory by id and in their file as
// one list: a change of the records committed through the record store
// (the file written first, the records changed only once it was).
#pragma once

#include <vector>

#include "core/error.h"
#include "host/record_store.h"

namespace quenzo::tunnel {

// change(next) changes a copy of the records; to_file(record) gives a
// record as the file holds it. A file that cannot be written is the error,
// and the records stay as they were. The caller includes
// host/record_store_impl.h where its store is instantiated.
template <class Record, class Records, class Change, class ToFile>
core::Result<void> CommitById(host::RecordStore<std::vector<Record>>& store, Records& records, const Change& change,
                              const ToFile& to_file) {
  return store.Commit(
      records,
      [&](Records& next) -> core::Result<void> {
        change(next);
        return {};
      },
      [&](const Records& next) {
        std::vector<Record> file;
        file.reserve(next.size());
        for (const auto& [id, record] : next) {
          file.push_back(to_file(record));
        }
        return file;
      });
}

}  // namespace quenzo::tunnel
