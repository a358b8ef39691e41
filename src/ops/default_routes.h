// Default routes that an area installs on purpose through links it owns (a
// PPP client's pppd with "defaultroute"), which the static routing's
// clean-up of unmanaged default routes must leave alone.
//
// The owning area makes this object and offers it (it is built before
// static routing); the routing asks Owned() for each default route it would
// remove. Owned() runs under the routing's lock, so the source takes no lock
// that could wait on the routing.
#pragma once

#include <functional>
#include <string_view>

namespace quenzo::ops {

class OwnedDefaultRoutes {
 public:
  using Source = std::function<bool(std::string_view link)>;

  explicit OwnedDefaultRoutes(Source source) : source_(std::move(source)) {}

  // True when a default route through the link is the owning area's.
  bool Owned(std::string_view link) const { return source_ && source_(link); }

 private:
  const Source source_;
};

}  // namespace quenzo::ops
