// The JSON API's routes as the areas' tests list them: each area's expected
// routes are in tests/<area>/routes.txt, beside its other tests. A test
// target that reads them defines QUENZO_TESTS_DIR as the path of tests/.
//
// A list holds one route a line: "METHOD /path", then "  access WHO" when
// the route is not for a session whose role, when "read", only reads (WHO:
// "open", no session; "any-role", a session of any role whatever the method;
// "full", the role full alone), "  body N" when the route bounds its body to
// N bytes and "  on-loop" when its handler runs on the event loop; lines
// opening with '#' and blank lines are left out.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quenzo::testutil {

// Every area's route lines ("POST /api/auth/login  access open  body 4096"), by the name
// of the folder whose routes.txt lists them.
inline std::map<std::string, std::vector<std::string>> ListedRoutesByArea() {
  std::map<std::string, std::vector<std::string>> areas;
  for (const auto& entry : std::filesystem::directory_iterator(QUENZO_TESTS_DIR)) {
    const std::filesystem::path list = entry.path() / "routes.txt";
    if (!entry.is_directory() || !std::filesystem::exists(list)) {
      continue;
    }
    std::vector<std::string>& lines = areas[entry.path().filename().string()];
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') {
        lines.push_back(line);
      }
    }
  }
  return areas;
}

// Every area's route lines in one list.
inline std::vector<std::string> ListedRoutes() {
  std::vector<std::string> lines;
  for (auto& [area, listed] : ListedRoutesByArea()) {
    lines.insert(lines.end(), listed.begin(), listed.end());
  }
  return lines;
}

// The pattern of a route line ("POST /api/auth/login").
inline std::string PatternOf(const std::string& line) { return line.substr(0, line.find("  ")); }

// A state, move, start, stop, connect, release or renew route: its body is
// a flag or a word about a stored record, never a record's texts.
inline bool IsActionRoute(const std::string& route) {
  for (const char* tail :
       {"/state", "/move", "/start", "/stop", "/connect", "/disconnect", "/release", "/renew", "/toggle"}) {
    if (route.ends_with(tail)) {
      return true;
    }
  }
  return false;
}

}  // namespace quenzo::testutil
