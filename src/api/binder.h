// Where the areas of the daemon declare their API routes. Each area keeps a
// table of RouteRow beside its handlers (its api_handlers.cc): the method and
// path, the free function that serves it, who may use it, its body bound and
// whether it runs on the event loop. Its component hands the table to the binder with the
// manager the functions take; the daemon's route table is what the binder
// collected from every component. A route cannot exist without its handler,
// and a pattern declared twice is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/access.h"
#include "api/message.h"
#include "core/error.h"

namespace quenzo::api {

// The body bound of the login, and of any request without a session that no
// route of its own bounds (the web files, the certificate challenges).
inline constexpr std::size_t kAnonymousBodyBytes = 4096;

// One row of an area's route table.
template <class M>
struct RouteRow {
  std::string_view pattern;  // "GET /api/interfaces/{name}"
  void (*fn)(M&, Request&, Response&);
  // Who may use it (api/access.h); the gate reads it.
  Access access = Access::kNotRead;
  // The largest body the route takes; 0: the transport's bound. A route
  // that needs no session names a small one, so that a request nobody has
  // vouched for costs little to read and to decode.
  std::size_t max_body = 0;
  // The handler never blocks (a session check, a cached listing, a reading
  // shared by every request): for a request with a session it runs on the
  // event loop that read it, without a trip to a worker.
  bool on_loop = false;
};

// A declared route with its handler, as the server registers it.
struct BoundRoute {
  std::string pattern;
  Handler handler;
  std::size_t max_body = 0;
  bool on_loop = false;
  Access access = Access::kNotRead;
};

namespace binder_detail {
// The manager a handler is called with, reached when the request comes: a
// component may declare its routes before it has built what serves them.
template <class M>
M& Reach(M& m) {
  return m;
}
template <class M>
M& Reach(std::unique_ptr<M>& m) {
  return *m;
}
template <class M>
M& Reach(std::optional<M>& m) {
  return *m;
}
}  // namespace binder_detail

class Binder {
 public:
  // Declares one route. An empty handler and a pattern declared before are
  // refused; the pattern's form is the router's to check.
  core::Result<void> Add(BoundRoute route);

  // Declares every row of an area's table, each served by its function with
  // the manager (or bundle of managers) `owner` holds:
  //   binder.Serve(manager_, bridge::Routes());
  // `owner` is the manager itself or what holds it (a unique_ptr or an
  // optional, filled by the component's Build); it must outlive the server.
  template <class Owner, class M, std::size_t N>
  core::Result<void> Serve(Owner& owner, std::span<const RouteRow<M>, N> rows) {
    for (const RouteRow<M>& row : rows) {
      if (row.fn == nullptr) {
        return core::Fail(core::Invalid("route %q: no handler serves it", row.pattern));
      }
      auto fn = row.fn;
      Owner* held = &owner;
      Handler h = [held, fn](Request& request, Response& response) {
        fn(binder_detail::Reach(*held), request, response);
      };
      if (auto added = Add({std::string(row.pattern), std::move(h), row.max_body, row.on_loop, row.access}); !added) {
        return added;
      }
    }
    return {};
  }

  // The declared routes in their order of declaration; the binder is empty
  // afterwards.
  std::vector<BoundRoute> Take();

 private:
  std::vector<BoundRoute> routes_;
  std::set<std::string, std::less<>> patterns_;
};

}  // namespace quenzo::api
