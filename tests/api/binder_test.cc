#include "api/binder.h"

#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::api {
namespace {

using ::testing::ElementsAre;

constexpr std::array<RouteEntry, 5> kRoutes{{
    {"GET /api/a", "handleA", "alpha"},
    {"POST /api/a", "handleSaveA", "alpha"},
    {"GET /api/b", "handleB", "beta"},
    {"GET /api/b2", "handleB", "beta"},  // one handler, two patterns
    {"GET /api/c", "handleC", "gamma"},
}};

Handler Noop() {
  return [](auto&, auto&) {};
}

TEST(BinderTest, RefusesUnknownEmptyAndDoubleBindings) {
  struct Case {
    const char* name;
    std::vector<std::string> first;  // bound before, all succeed
    std::string bind;
    bool empty_handler;
    core::ErrorKind want;  // kOther: no error
  };
  const std::vector<Case> cases = {
      {"known name", {}, "handleA", false, core::ErrorKind::kOther},
      {"name no route carries", {}, "handleMistyped", false, core::ErrorKind::kInvalid},
      {"empty handler", {}, "handleA", true, core::ErrorKind::kInvalid},
      {"bound twice", {"handleA"}, "handleA", false, core::ErrorKind::kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binder b(kRoutes);
    for (const auto& n : c.first) {
      ASSERT_TRUE(b.Bind(n, Noop()).has_value());
    }
    auto r = b.Bind(c.bind, c.empty_handler ? Handler() : Noop());
    if (c.want == core::ErrorKind::kOther) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
      EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.bind));
    }
  }
}

TEST(BinderTest, ReportsUnboundNamesByArea) {
  Binder b(kRoutes);
  ASSERT_TRUE(b.Bind("handleSaveA", Noop()).has_value());
  auto unbound = b.Unbound();
  ASSERT_EQ(unbound.size(), 3u);
  EXPECT_EQ(unbound[0].area, "alpha");
  EXPECT_THAT(unbound[0].handlers, ElementsAre("handleA"));
  EXPECT_EQ(unbound[1].area, "beta");
  EXPECT_THAT(unbound[1].handlers, ElementsAre("handleB"));  // two patterns, named once
  EXPECT_EQ(unbound[2].area, "gamma");
  EXPECT_EQ(b.UnboundPatterns(), 4u);

  ASSERT_TRUE(b.Bind("handleA", Noop()).has_value());
  ASSERT_TRUE(b.Bind("handleB", Noop()).has_value());
  ASSERT_TRUE(b.Bind("handleC", Noop()).has_value());
  EXPECT_TRUE(b.Unbound().empty());
  EXPECT_EQ(b.UnboundPatterns(), 0u);
  EXPECT_EQ(b.Take().size(), 4u);
}

// Every route of the daemon's list names an area, and one handler name never
// spans two areas (its area's component binds it).
TEST(BinderTest, EveryRouteHasOneArea) {
  std::map<std::string_view, std::string_view> area_of;
  for (const RouteEntry& e : RouteList()) {
    EXPECT_FALSE(e.area.empty()) << e.pattern;
    auto [it, fresh] = area_of.emplace(e.handler, e.area);
    EXPECT_EQ(it->second, e.area) << e.handler;
  }
}

}  // namespace
}  // namespace quenzo::api
