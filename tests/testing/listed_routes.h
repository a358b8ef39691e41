// The JSON API's routes as tests/api/routes.txt lists them. A test target
// that reads them defines QUENZO_ROUTES_FILE as that file's path.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace quenzo::testutil {

// Every route line of the list ("POST /api/auth/login  body 4096"), comments
// and blank lines left out.
inline std::vector<std::string> ListedRoutes() {
  std::vector<std::string> lines;
  std::ifstream in(QUENZO_ROUTES_FILE);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') {
      lines.push_back(line);
    }
  }
  return lines;
}

// The pattern of a route line ("POST /api/auth/login").
inline std::string PatternOf(const std::string& line) { return line.substr(0, line.find("  ")); }

}  // namespace quenzo::testutil
