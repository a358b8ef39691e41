#include "api/gate.h"

#include <string_view>

#include <httplib.h>

#include "core/strings.h"

namespace quenzo::api {

bool FindCookie(const httplib::Request& r, std::string_view name, std::string& value) {
  auto [lo, hi] = r.headers.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    std::string_view line = it->second;
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = core::TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || core::TrimSpace(part.substr(0, eq)) != name) {
        continue;
      }
      std::string_view v = core::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
      }
      value.assign(v);
      return true;
    }
  }
  return false;
}

std::string extractToken(const httplib::Request& r) {
  if (r.has_header("Authorization")) {
    std::string auth = r.get_header_value("Authorization", 0);
    if (core::HasPrefixFoldASCII(auth, "bearer ")) {
      return std::string(core::TrimSpace(std::string_view(auth).substr(7)));
    }
  }
  std::string cookie;
  if (FindCookie(r, kSessionCookie, cookie)) {
    return std::string(core::TrimSpace(cookie));
  }
  if (r.has_param("token")) {
    return std::string(core::TrimSpace(r.get_param_value("token", 0)));
  }
  return {};
}

}  // namespace quenzo::api
