// The certificate tests' way to stop an operation of the store between two
// of its steps, as a crash at that moment would.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "certs/cert_manager.h"

namespace quenzo::certs {

struct CertManagerTestAccess {
  // The hook is called with each step's name; false ends the operation there.
  static void SetFaultHook(CertManager& m, CertManager::FaultHook hook) {
    std::unique_lock lock(m.mu_);
    m.fault_hook_ = std::move(hook);
  }
};

}  // namespace quenzo::certs
