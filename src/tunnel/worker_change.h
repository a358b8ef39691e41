// A change of a tunnel whose worker runs in the daemon, in the one order
// its managers keep:
//   1. the running worker stops (the new one takes over its link names, its
//      socket and its port) and what it counted is carried into the records;
//   2. the new worker is built for the changed record, unless it is disabled;
//   3. the record is committed, then the new worker published.
// A build the manager refuses, or a record that cannot be stored, changes
// nothing: the new worker stops, the old one is built again from the record
// as it was and published, and the failure is the answer.
//
// Every hook runs under the manager's change lock and without its records
// lock, which each takes itself where it reads or publishes: building and
// stopping run host commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace quenzo::tunnel {

// What a published worker stands for: the changed record, or the record as
// it was, built again after a refused change.
enum class Published { kChanged, kRestored };

template <class Record, class Worker>
struct WorkerChange {
  using Built = core::Result<std::unique_ptr<Worker>>;

  // The record as stored (none for a new tunnel) and the changed one, whose
  // `disabled` says whether a worker is built for it.
  std::optional<Record> before;
  Record next;
  // Stops the tunnel's running worker and takes it from the manager's
  // table; whether one ran.
  std::function<bool()> stop;
  // Carries what the stopped worker left (its live totals) into a record of
  // the tunnel; run on both records of a stored tunnel. May be empty.
  std::function<void(Record&)> carry;
  // A worker for a record: its links and sockets made, no task started.
  std::function<Built(const Record&)> build;
  // The answer to a failed build of the changed record: the error that
  // refuses the change, or none to store the record even so (its failure
  // then published with it). Empty: every failure refuses.
  std::function<std::optional<core::Error>(const core::Error&)> refuse;
  // Stores the record: its file written first, the records changed once it
  // was.
  std::function<core::Result<void>(const Record&)> commit;
  // Starts a built worker and puts it into the table, or keeps a failed
  // build's cause for the listing; never handed a null worker.
  std::function<void(const Record&, Built, Published)> publish;
};

template <class Record, class Worker>
core::Result<void> ReplaceWorker(WorkerChange<Record, Worker> change) {
  const bool ran = change.stop();
  if (change.before && change.carry) {
    change.carry(change.next);
    change.carry(*change.before);
  }
  const auto restore = [&] {
    if (ran && change.before) {
      change.publish(*change.before, change.build(*change.before), Published::kRestored);
    }
  };
  typename WorkerChange<Record, Worker>::Built worker = std::unique_ptr<Worker>();
  if (!change.next.disabled) {
    worker = change.build(change.next);
    if (!worker) {
      std::optional<core::Error> refused = change.refuse ? change.refuse(worker.error()) : worker.error();
      if (refused) {
        restore();
        return core::Fail(*std::move(refused));
      }
    }
  }
  if (auto saved = change.commit(change.next); !saved) {
    if (worker && *worker) {
      (*worker)->Stop();
    }
    restore();
    return saved;
  }
  if (!worker || *worker) {
    change.publish(change.next, std::move(worker), Published::kChanged);
  }
  return {};
}

}  // namespace quenzo::tunnel
