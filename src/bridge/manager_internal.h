// What the bridge manager's sources share (bridge_manager.cc,
// bridge_apply.cc, bridge_changes.cc); nothing else includes this.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_manager.h"
#include "host/netlink.h"

namespace quenzo::bridge {

namespace internal {

// No single ip or bridge command may hold up the next change for longer.
inline constexpr std::chrono::milliseconds kCommandTimeout{30'000};

inline bool IsBridgeLink(const host::Link& link) { return link.kind == "bridge"; }

// Words the batch readers of ip and bridge take as they are: one word per
// line position, no blanks, quotes, backslashes or comment signs.
bool BatchSafe(const std::vector<std::string>& args);

// The records of a table, in the order of their ids.
template <class Record>
std::vector<Record> Copy(const std::map<std::string, Record>& records) {
  std::vector<Record> out;
  out.reserve(records.size());
  for (const auto& [id, r] : records) {
    out.push_back(r);
  }
  return out;
}

template <class Record, class Less>
std::vector<Record> SortedCopy(const std::map<std::string, Record>& records, Less less) {
  std::vector<Record> out = Copy(records);
  std::stable_sort(out.begin(), out.end(), less);
  return out;
}

}  // namespace internal

struct BridgeManager::Batch {
  struct Line {
    std::vector<std::string> args;
    // The ip line (its index) that must have succeeded for this one to run:
    // the attachment of the port the line configures; -1 for none.
    int after = -1;
  };
  std::vector<Line> ip;
  std::vector<Line> bridge;
  // The ip line attaching the port whose commands are being queued.
  int attach = -1;
};

template <class Record, class Less, class Refresh>
std::vector<Record> BridgeManager::Listing(std::map<std::string, Record> Tables::*table, Less less, Refresh refresh) {
  // Taken only when free: a running change's tables must not be overwritten
  // with values read before it (a later listing keeps them instead).
  std::unique_lock changes(change_mu_, std::try_to_lock);
  std::vector<Record> out;
  {
    std::shared_lock lock(mu_);
    out = internal::SortedCopy(tables_.*table, less);
  }
  for (Record& r : out) {
    refresh(r);
  }
  if (changes.owns_lock()) {
    std::unique_lock lock(mu_);
    for (const Record& r : out) {
      if (auto it = (tables_.*table).find(r.id); it != (tables_.*table).end()) {
        it->second = r;
      }
    }
  }
  return out;
}

template <class F>
core::Result<void> BridgeManager::Commit(F&& change) {
  std::unique_lock lock(mu_);
  return store_.Commit(
      tables_,
      [&change](Tables& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      &BridgeManager::ToFile);
}

}  // namespace quenzo::bridge
