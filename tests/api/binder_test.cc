#include "api/binder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::api {
namespace {

// A manager that counts the calls its handlers get.
struct Counter {
  int calls = 0;
};

void HandleCount(Counter& c, Request&, Response& w) {
  ++c.calls;
  w.status = 200 + c.calls;
}

constexpr RouteRow<Counter> kRows[] = {
    {"GET /api/count", HandleCount},
    {"POST /api/count", HandleCount, Access::kFull, 512},
    {"GET /api/count/now", HandleCount, Access::kOpen, 0, true},
};

int Call(const BoundRoute& route) {
  Request r("GET", "/");
  Response w;
  route.handler(r, w);
  return w.status;
}

TEST(BinderTest, RefusesRoutesItCannotServe) {
  constexpr RouteRow<Counter> kNoFunction[] = {{"GET /api/b", nullptr}};
  struct Case {
    const char* name;
    std::function<core::Result<void>(Binder&, Counter&)> declare;
    core::ErrorKind want;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a row without a function", [&](Binder& b, Counter& c) { return b.Serve(c, std::span(kNoFunction)); },
       core::ErrorKind::kInvalid, "GET /api/b"},
      {"an empty handler",
       [](Binder& b, Counter&) {
         return b.Add({"GET /api/e", Handler()});
       },
       core::ErrorKind::kInvalid, "GET /api/e"},
      {"a pattern another area declared",
       [](Binder& b, Counter&) {
         return b.Add({"POST /api/count", [](Request&, Response&) {}});
       },
       core::ErrorKind::kConflict, "POST /api/count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binder b;
    Counter counter;
    ASSERT_TRUE(b.Serve(counter, std::span(kRows)).has_value());
    auto r = c.declare(b, counter);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.named));
  }
}

// Each row keeps its access, bound and loop flag, in the order declared; Take leaves
// the binder empty, so the same table can be declared again.
TEST(BinderTest, TakesTheRowsAsDeclared) {
  Binder b;
  Counter counter;
  ASSERT_TRUE(b.Serve(counter, std::span(kRows)).has_value());
  auto routes = b.Take();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].pattern, "GET /api/count");
  EXPECT_EQ(routes[1].max_body, 512u);
  EXPECT_FALSE(routes[1].on_loop);
  EXPECT_TRUE(routes[2].on_loop);
  EXPECT_EQ(routes[0].access, Access::kNotRead);
  EXPECT_EQ(routes[1].access, Access::kFull);
  EXPECT_EQ(routes[2].access, Access::kOpen);
  EXPECT_EQ(Call(routes[1]), 201);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_TRUE(b.Take().empty());
  EXPECT_TRUE(b.Serve(counter, std::span(kRows)).has_value());
}

// A component declares its routes with what will hold its manager: the
// handlers reach the manager built afterwards, never a copy of an empty
// holder.
TEST(BinderTest, HandlersReachTheManagerBuiltAfterTheDeclaration) {
  std::unique_ptr<Counter> owned;
  std::optional<Counter> held;
  Binder b;
  ASSERT_TRUE(b.Serve(owned, std::span(kRows).first(1)).has_value());
  ASSERT_TRUE(b.Serve(held, std::span(kRows).subspan(1, 1)).has_value());
  auto routes = b.Take();
  owned = std::make_unique<Counter>();
  held.emplace();
  EXPECT_EQ(Call(routes[0]), 201);
  EXPECT_EQ(Call(routes[0]), 202);
  EXPECT_EQ(Call(routes[1]), 201);
  EXPECT_EQ(owned->calls, 2);
  EXPECT_EQ(held->calls, 1);
}

}  // namespace
}  // namespace quenzo::api
