// The tests' view of the areas that joined an InterfaceOps rename: an area
// that forgot to join would never hear of a rename, and its own rename test
// only shows that if it renames the very link the area uses.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ops/interfaces.h"

namespace quenzo::ops {

struct InterfaceOpsTestAccess {
  // The areas that joined the rename, in the order they are told.
  static std::vector<std::string> RenameParticipants(const InterfaceOps& ops) {
    std::lock_guard lock(ops.mu_);
    std::vector<std::string> out;
    for (const auto& p : ops.rename_) {
      out.push_back(p.area);
    }
    return out;
  }
};

}  // namespace quenzo::ops
