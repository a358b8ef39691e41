// Where an area stands among those told of an interface rename
// (ops::InterfaceOps::JoinRename): lower ranks are told first, and two areas
// never share one. Each area names its own in its component.h, in steps of
// 100 so that a new area finds room between two others.
#pragma once

#include <compare>

namespace quenzo::ops {

struct RenameRank {
  int value = 0;

  friend constexpr auto operator<=>(const RenameRank&, const RenameRank&) = default;
};

}  // namespace quenzo::ops
