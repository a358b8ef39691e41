// Where the areas of the daemon bind their handlers to the names of the route
// list. Each area's component binds the handlers it owns; the binder refuses
// a name the list does not carry and a name bound twice, and tells at start
// which names no area has bound yet.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/message.h"
#include "api/route_list.h"
#include "api/router.h"
#include "core/error.h"

namespace quenzo::api {

class Binder {
 public:
  explicit Binder(std::span<const RouteEntry> routes = RouteList());

  // Binds the handler to every pattern that carries the name.
  core::Result<void> Bind(std::string_view name, Handler handler);

  // Binds a free function of an area's handler file to its manager:
  //   binder.Bind("handleListBridges", manager, handleListBridges);
  template <class M, class Fn>
  core::Result<void> Bind(std::string_view name, M& manager, Fn fn) {
    return Bind(name, Handler([&manager, fn](auto& request, auto& response) { fn(manager, request, response); }));
  }

  // One row of an area's handler table: a route-list name and the free
  // function of the area's handler file that serves it.
  template <class M>
  struct Row {
    std::string_view name;
    void (*fn)(M&, Request&, Response&);
  };
  // Binds every row to the same manager (or bundle of managers).
  template <class M>
  core::Result<void> BindAll(M& manager, std::span<const Row<M>> rows) {
    for (const Row<M>& row : rows) {
      if (auto bound = Bind(row.name, manager, row.fn); !bound) {
        return bound;
      }
    }
    return {};
  }

  // The bound handlers by name; the binder is empty afterwards.
  std::map<std::string, Handler, std::less<>> Take();

  struct UnboundArea {
    std::string area;
    std::vector<std::string> handlers;  // in the list's order, each name once
  };
  // The names that nothing bound, grouped by area in the list's order.
  std::vector<UnboundArea> Unbound() const;
  // Total number of patterns whose handler is unbound.
  std::size_t UnboundPatterns() const;

 private:
  std::span<const RouteEntry> routes_;
  std::map<std::string, Handler, std::less<>> bound_;
};

// One log line per area with unbound names:
// "[API] 9 routes of area "static routing" are not served yet: handleListRoutes, ..."
void LogUnbound(const Binder& binder);

}  // namespace quenzo::api
