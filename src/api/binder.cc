/*
 * Collects routes in the order they are added, refusing an empty handler or a repeated pattern,
 * until Take moves them out.
 */
#include "api/binder.h"

#include <utility>

namespace quenzo::api {

core::Result<void> Binder::Add(BoundRoute route) {
  if (!route.handler) {
    return core::Fail(core::Invalid("route %q: no handler serves it", route.pattern));
  }
  if (!patterns_.insert(route.pattern).second) {
    return core::Fail(core::Conflict("route %q: declared twice", route.pattern));
  }
  routes_.push_back(std::move(route));
  return {};
}

std::vector<BoundRoute> Binder::Take() {
  // Forgotten along with the routes, so a pattern may be declared again.
  patterns_.clear();
  return std::exchange(routes_, {});
}

}  // namespace quenzo::api
