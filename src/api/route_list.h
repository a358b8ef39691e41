// The JSON API's route list: every method-and-path pattern with the name of
// its handler.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quenzo::api {

struct RouteEntry {
  std::string_view pattern;  // "GET /api/interfaces/{name}"
  std::string_view handler;  // "handleGetInterface"
  std::string_view area;     // "interfaces": the area whose component binds it
};

inline constexpr std::size_t kRouteCount = 285;

// The patterns in their order of registration.
std::span<const RouteEntry> RouteList();

}  // namespace quenzo::api
