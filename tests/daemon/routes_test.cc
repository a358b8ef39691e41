// The daemon's API route table, as its areas declare it, against the routes
// each area's tests list (tests/<area>/routes.txt): a route that goes
// missing, appears unlisted, changes who may use it, changes its body bound
// or leaves the event loop fails here naming its area, as does a table the
// server would refuse.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "daemon/declared_routes.h"
#include "testing/listed_routes.h"

namespace quenzo::daemon {
namespace {

using ::testing::IsEmpty;

using RouteLines = std::map<std::string, std::vector<std::string>>;

// Writes a route as a line of routes.txt, with the parts in a fixed order and two spaces before
// each: a full-access route bound to 4096 on the loop ends in "  access full  body 4096  on-loop".
// Lines are compared as text, so a change of order or spacing here makes the lists differ.
std::string LineOf(const api::BoundRoute& route) {
  std::string line = route.pattern;
  switch (route.access) {
    case api::Access::kOpen:
      line += "  access open";
      break;
    case api::Access::kAnyRole:
      line += "  access any-role";
      break;
    case api::Access::kFull:
      line += "  access full";
      break;
    // Adds nothing, so a listed line without an access part stands for kNotRead.
    case api::Access::kNotRead:
      break;
  }
  // A bound of 0 is left out too, so a listed line without a body part means max_body is 0.
  if (route.max_body != 0) {
    line += "  body " + std::to_string(route.max_body);
  }
  if (route.on_loop) {
    line += "  on-loop";
  }
  return line;
}

// One message per area whose declared routes differ from its list, naming
// the area and the lines on each side.
std::vector<std::string> Differences(const RouteLines& declared, const RouteLines& listed) {
  // The names from both sides are joined so that an area found on only one side is still compared.
  // The set also puts the areas in alphabetical order, which fixes the order of the messages.
  std::set<std::string> areas;
  for (const auto& [area, lines] : declared) {
    areas.insert(area);
  }
  for (const auto& [area, lines] : listed) {
    areas.insert(area);
  }
  // Works on a sorted copy because std::set_difference needs sorted input; the order of lines in a
  // list or a declaration therefore does not matter. An area absent from one side counts as empty,
  // so all its lines on the other side are reported.
  auto sorted = [](const RouteLines& by_area, const std::string& area) {
    auto it = by_area.find(area);
    std::vector<std::string> lines = it == by_area.end() ? std::vector<std::string>() : it->second;
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::vector<std::string> out;
  for (const std::string& area : areas) {
    const std::vector<std::string> got = sorted(declared, area);
    const std::vector<std::string> want = sorted(listed, area);
    std::vector<std::string> missing;
    std::vector<std::string> unlisted;
    // Repeats count: a line listed twice but declared once leaves one copy in missing.
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(unlisted));
    // A changed route shows up as two messages, the listed line first and the declared one after
    // it, since its old and new text are different lines.
    for (const std::string& line : missing) {
      out.push_back(area + ": listed in tests/" + area + "/routes.txt, not declared: " + line);
    }
    for (const std::string& line : unlisted) {
      out.push_back(area + ": declared, not listed in tests/" + area + "/routes.txt: " + line);
    }
  }
  return out;
}

// Compares what the areas declare with the routes.txt lists, after checking that the table could
// be read at all.
TEST(RouteTable, EachAreaDeclaresTheRoutesItLists) {
  auto by_area = DeclaredRoutesByArea();
  ASSERT_TRUE(by_area.has_value()) << by_area.error().Message();
  RouteLines declared;
  for (const AreaRoutes& area : *by_area) {
    for (const api::BoundRoute& route : area.routes) {
      // A route without a handler is reported but still goes into the comparison, so one run shows
      // both kinds of failure.
      EXPECT_TRUE(route.handler) << area.area << ": " << route.pattern;
      // An area gets its entry with its first route. One that declares no routes has none, which
      // Differences treats as an empty list.
      declared[area.area].push_back(LineOf(route));
    }
  }
  const RouteLines listed = testutil::ListedRoutesByArea();
  // Stops with the path when nothing was read; otherwise each declared route would be reported as
  // unlisted, hiding the cause.
  ASSERT_FALSE(listed.empty()) << "no routes read from " << QUENZO_TESTS_DIR << "/*/routes.txt";
  EXPECT_THAT(Differences(declared, listed), IsEmpty());
}

// The check itself, on small tables: each kind of drift is reported once,
// under the area it happened in.
TEST(RouteTable, DifferencesNameTheAreaAndTheRoute) {
  // The listed side is the same for all cases; only the declared side varies.
  const RouteLines listed = {
      {"bridge", {"GET /api/bridge/bridges", "POST /api/bridge/bridges  body 4096"}},
      {"tools", {"GET /api/tools/ping  on-loop"}},
  };
  struct Case {
    const char* name;
    RouteLines declared;
    // In the order Differences reports: areas by name, and within an area the missing lines before
    // the unlisted ones.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the same routes", listed, {}},
      {"a route gone",
       {{"bridge", {"GET /api/bridge/bridges"}}, {"tools", {"GET /api/tools/ping  on-loop"}}},
       {"bridge: listed in tests/bridge/routes.txt, not declared: POST /api/bridge/bridges  body 4096"}},
      {"a route added",
       {{"bridge", {"GET /api/bridge/bridges", "POST /api/bridge/bridges  body 4096", "GET /api/bridge/ports"}},
        {"tools", {"GET /api/tools/ping  on-loop"}}},
       {"bridge: declared, not listed in tests/bridge/routes.txt: GET /api/bridge/ports"}},
      {"the loop flag lost",
       {{"bridge", {"GET /api/bridge/bridges", "POST /api/bridge/bridges  body 4096"}},
        {"tools", {"GET /api/tools/ping"}}},
       {"tools: listed in tests/tools/routes.txt, not declared: GET /api/tools/ping  on-loop",
        "tools: declared, not listed in tests/tools/routes.txt: GET /api/tools/ping"}},
      {"the access changed",
       {{"bridge", {"GET /api/bridge/bridges  access open", "POST /api/bridge/bridges  body 4096"}},
        {"tools", {"GET /api/tools/ping  on-loop"}}},
       {"bridge: listed in tests/bridge/routes.txt, not declared: GET /api/bridge/bridges",
        "bridge: declared, not listed in tests/bridge/routes.txt: GET /api/bridge/bridges  access open"}},
      {"the body bound changed",
       {{"bridge", {"GET /api/bridge/bridges", "POST /api/bridge/bridges  body 65536"}},
        {"tools", {"GET /api/tools/ping  on-loop"}}},
       {"bridge: listed in tests/bridge/routes.txt, not declared: POST /api/bridge/bridges  body 4096",
        "bridge: declared, not listed in tests/bridge/routes.txt: POST /api/bridge/bridges  body 65536"}},
      {"a route moved to another area",
       {{"bridge", {"GET /api/bridge/bridges"}},
        {"tools", {"GET /api/tools/ping  on-loop", "POST /api/bridge/bridges  body 4096"}}},
       {"bridge: listed in tests/bridge/routes.txt, not declared: POST /api/bridge/bridges  body 4096",
        "tools: declared, not listed in tests/tools/routes.txt: POST /api/bridge/bridges  body 4096"}},
      {"an area with no list",
       {{"bridge", {"GET /api/bridge/bridges", "POST /api/bridge/bridges  body 4096"}},
        {"tools", {"GET /api/tools/ping  on-loop"}},
        {"scratch", {"GET /api/scratch"}}},
       {"scratch: declared, not listed in tests/scratch/routes.txt: GET /api/scratch"}},
  };
  for (const Case& c : cases) {
    // The whole vector is compared, so an extra message, a repeated one or a different order fails
    // as well.
    EXPECT_EQ(Differences(c.declared, listed), c.want) << c.name;
  }
}

// The server takes the whole table: no two areas declare one pattern and no
// two patterns take the same requests.
TEST(RouteTable, TheServerTakesTheWholeTable) {
  auto declared = DeclaredRoutes();
  ASSERT_TRUE(declared.has_value()) << declared.error().Message();
  // Taken before the routes are moved into the options, after which the vector's size can no
  // longer be relied on.
  const std::size_t count = declared->size();
  // Compares totals only; which route differs is for the test by area to say.
  EXPECT_EQ(count, testutil::ListedRoutes().size());
  api::ServerOptions options;
  options.routes = std::move(*declared);
  auto server = api::Server::NewServer(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  // The router must hold as many routes as were handed in, so one dropped or added on the way
  // through the server fails here.
  EXPECT_EQ((*server)->router().routes().size(), count);
}

}  // namespace
}  // namespace quenzo::daemon
