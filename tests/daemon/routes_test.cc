// The daemon's API route table, as its areas declare it, against the list of
// the API's routes: a route that goes missing, appears unlisted, changes its
// body bound or leaves the event loop fails here, as does a table the server
// would refuse.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "daemon/areas.h"
#include "testing/listed_routes.h"

namespace quenzo::daemon {
namespace {

using ::testing::IsEmpty;

std::string LineOf(const api::BoundRoute& route) {
  std::string line = route.pattern;
  if (route.max_body != 0) {
    line += "  body " + std::to_string(route.max_body);
  }
  if (route.on_loop) {
    line += "  on-loop";
  }
  return line;
}

TEST(RouteTable, IsTheListedRoutes) {
  auto declared = DeclaredRoutes();
  ASSERT_TRUE(declared.has_value()) << declared.error().Message();

  std::vector<std::string> got;
  for (const api::BoundRoute& route : *declared) {
    EXPECT_TRUE(route.handler) << route.pattern;
    got.push_back(LineOf(route));
  }
  std::vector<std::string> want = testutil::ListedRoutes();
  ASSERT_FALSE(want.empty()) << "no routes read from " << QUENZO_ROUTES_FILE;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> missing;
  std::vector<std::string> unlisted;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(unlisted));
  EXPECT_THAT(missing, IsEmpty()) << "listed, but no area declares them";
  EXPECT_THAT(unlisted, IsEmpty()) << "declared, but not listed";
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a route declared twice";

  // The server takes the whole table: no two patterns take the same requests.
  api::ServerOptions options;
  options.routes = std::move(*declared);
  auto server = api::Server::NewServer(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  EXPECT_EQ((*server)->router().routes().size(), want.size());
}

}  // namespace
}  // namespace quenzo::daemon
