#include "api/gate.h"

#include <cctype>
#include <string_view>

#include <httplib.h>

namespace quenzo::api {

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool StartsWithFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower_prefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool FindCookie(const httplib::Request& r, std::string_view name, std::string& value) {
  auto [lo, hi] = r.headers.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    std::string_view line = it->second;
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) {
        continue;
      }
      std::string_view v = Trim(part.substr(eq + 1));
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
    if (StartsWithFold(auth, "bearer ")) {
      return std::string(Trim(std::string_view(auth).substr(7)));
    }
  }
  std::string cookie;
  if (FindCookie(r, kSessionCookie, cookie)) {
    return std::string(Trim(cookie));
  }
  if (r.has_param("token")) {
    return std::string(Trim(r.get_param_value("token", 0)));
  }
  return {};
}

}  // namespace quenzo::api
