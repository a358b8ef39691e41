#include "api/binder.h"

#include <algorithm>
#include <set>

#include "logging/log_store.h"

namespace quenzo::api {

Binder::Binder(std::span<const RouteEntry> routes) : routes_(routes) {}

core::Result<void> Binder::Bind(std::string_view name, Handler handler) {
  const bool known =
      std::any_of(routes_.begin(), routes_.end(), [&](const RouteEntry& e) { return e.handler == name; });
  if (!known) {
    return core::Fail(core::Invalid("bind handler %q: no route carries that name", name));
  }
  if (!handler) {
    return core::Fail(core::Invalid("bind handler %q: the handler is empty", name));
  }
  if (!bound_.emplace(std::string(name), std::move(handler)).second) {
    return core::Fail(core::Conflict("bind handler %q: bound twice", name));
  }
  return {};
}

std::map<std::string, Handler, std::less<>> Binder::Take() { return std::exchange(bound_, {}); }

std::vector<Binder::UnboundArea> Binder::Unbound() const {
  std::vector<UnboundArea> out;
  std::set<std::string_view> seen;
  for (const RouteEntry& e : routes_) {
    if (bound_.contains(e.handler) || !seen.insert(e.handler).second) {
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const UnboundArea& a) { return a.area == e.area; });
    if (it == out.end()) {
      it = out.insert(out.end(), UnboundArea{std::string(e.area), {}});
    }
    it->handlers.emplace_back(e.handler);
  }
  return out;
}

std::size_t Binder::UnboundPatterns() const {
  return static_cast<std::size_t>(
      std::count_if(routes_.begin(), routes_.end(), [&](const RouteEntry& e) { return !bound_.contains(e.handler); }));
}

void LogUnbound(const Binder& binder) {
  for (const auto& area : binder.Unbound()) {
    std::string names;
    for (const auto& h : area.handlers) {
      names += names.empty() ? "" : ", ";
      names += h;
    }
    logging::Printf("[API] %d handlers of area %q are not served yet: %s", area.handlers.size(), area.area, names);
  }
}

}  // namespace quenzo::api
