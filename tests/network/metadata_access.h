// A copy of a metadata manager's whole store: what the tests compare before
// and after an operation that must leave it as it was.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "network/metadata.h"

namespace quenzo::network {

struct MetadataManagerTestAccess {
  static MetadataStore Snapshot(const MetadataManager& m) {
    std::shared_lock lock(m.mu_);
    return m.store_;
  }
};

}  // namespace quenzo::network
