// The components an assembly holds, in build order: what the tests read to
// bind each area on its own or to see that nothing was added.
#pragma once

#include <memory>
#include <vector>

#include "app/component.h"

namespace quenzo::app {

struct AssemblyTestAccess {
  static const std::vector<std::unique_ptr<Component>>& Components(const Assembly& a) { return a.components_; }
};

}  // namespace quenzo::app
