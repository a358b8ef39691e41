#include "api/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/listed_routes.h"

namespace quenzo::api {
namespace {

// Every pattern the daemon serves, each bound to a handler that does nothing:
// Find reports which route won, which is all these tests look at.
class FullTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto listed = testutil::ListedRoutes();
    ASSERT_FALSE(listed.empty()) << "no routes read from " << QUENZO_TESTS_DIR << "/*/routes.txt";
    for (const std::string& line : listed) {
      const std::string pattern = testutil::PatternOf(line);
      auto r = router_.Add(pattern, [](Request&, Response&) {});
      ASSERT_TRUE(r.has_value()) << pattern << ": " << r.error().Message();
    }
  }

  // The winning pattern for a request, "" when unmatched, "301 <location>"
  // for a redirect.
  std::string Winner(std::string_view method, std::string_view target, PathValues* values = nullptr) {
    std::string_view path = target;
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    auto parsed = ParseRequestPath(path);
    if (!parsed) {
      return "error: " + parsed.error().Message();
    }
    auto found = router_.Find(method, *parsed, query);
    switch (found.outcome) {
      case Router::Outcome::kRedirect:
        return "301 " + found.location;
      case Router::Outcome::kUnmatched:
        return "";
      case Router::Outcome::kMatched:
        if (values != nullptr) {
          *values = found.values;
        }
        return found.route->pattern;
    }
    return "?";
  }

  Router router_;
};

// Each pattern, filled with sample values, is won by itself: no other pattern
// of the table is more specific for it, and the values come back by name.
TEST_F(FullTable, EveryPatternWinsItsOwnRequests) {
  for (const auto& r : router_.routes()) {
    std::string path = r->pattern.substr(r->method.size() + 1);
    std::map<std::string, std::string> expect;
    std::string filled;
    std::string_view rest = path;
    while (!rest.empty()) {
      auto open = rest.find('{');
      if (open == std::string_view::npos) {
        filled.append(rest);
        break;
      }
      filled.append(rest.substr(0, open));
      auto close = rest.find('}', open);
      std::string name(rest.substr(open + 1, close - open - 1));
      std::string value = "v-" + name;
      if (name.ends_with("...")) {
        name.resize(name.size() - 3);
        value = "a/b+c=";
      }
      expect[name] = value;
      filled.append(value);
      rest = rest.substr(close + 1);
    }
    for (std::string method : {r->method, r->method == "GET" ? std::string("HEAD") : r->method}) {
      PathValues values;
      EXPECT_EQ(Winner(method, filled, &values), r->pattern) << method << " " << filled;
      for (const auto& [name, value] : expect) {
        EXPECT_EQ(values.Get(name), value) << r->pattern << " " << name;
      }
      EXPECT_EQ(values.Get("nosuchname"), "");
    }
    // The same path with a trailing slash is another path that no pattern
    // ending in a one-segment wildcard or a literal takes.
    if (!r->pattern.ends_with("...}")) {
      EXPECT_EQ(Winner(r->method, filled + "/"), "") << filled << "/";
    }
  }
}

TEST_F(FullTable, PrecedenceAndMatchingRules) {
  struct Case {
    std::string method;
    std::string target;
    std::string want;  // pattern, "" unmatched, "301 ..." redirect
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases = {
      // Literal beats wildcard.
      {"GET", "/api/interfaces/rates", "GET /api/interfaces/rates", {}},
      {"GET", "/api/interfaces/roles", "GET /api/interfaces/roles", {}},
      {"GET", "/api/interfaces/eth0", "GET /api/interfaces/{name}", {{"name", "eth0"}}},
      {"HEAD", "/api/interfaces/rates", "GET /api/interfaces/rates", {}},
      // Another method on a literal path falls back to the wildcard of that method.
      {"DELETE", "/api/dhcp/clients/summary", "DELETE /api/dhcp/clients/{id}", {{"id", "summary"}}},
      {"GET", "/api/dhcp/clients/summary", "GET /api/dhcp/clients/summary", {}},
      {"POST", "/api/routing/filters/rules", "POST /api/routing/filters/rules", {}},
      {"DELETE", "/api/routing/filters/rules", "DELETE /api/routing/filters/{id}", {{"id", "rules"}}},
      // The rest wildcard takes slashes, and is empty after a final slash.
      {"DELETE",
       "/api/vpn/wireguard/peers/wg0/AbC/dEf+gh=",
       "DELETE /api/vpn/wireguard/peers/{iface}/{pubkey...}",
       {{"iface", "wg0"}, {"pubkey", "AbC/dEf+gh="}}},
      {"DELETE",
       "/api/vpn/wireguard/peers/wg0/",
       "DELETE /api/vpn/wireguard/peers/{iface}/{pubkey...}",
       {{"iface", "wg0"}, {"pubkey", ""}}},
      {"DELETE", "/api/vpn/wireguard/peers", "DELETE /api/vpn/wireguard/peers", {}},
      {"DELETE", "/api/vpn/wireguard/peers/wg0", "", {}},
      // Values are percent-decoded, an escaped slash stays inside its segment.
      {"GET", "/api/interfaces/eth%2F0", "GET /api/interfaces/{name}", {{"name", "eth/0"}}},
      {"GET", "/api/certificates/my%20cert/export", "GET /api/certificates/{name}/export", {{"name", "my cert"}}},
      {"DELETE",
       "/api/vpn/wireguard/peers/wg%300/a%2Fb%3D",
       "DELETE /api/vpn/wireguard/peers/{iface}/{pubkey...}",
       {{"iface", "wg00"}, {"pubkey", "a/b="}}},
      // Literal segments match their decoded form.
      {"GET", "/api/%72outes", "GET /api/routes", {}},
      // Unmatched: wrong method, trailing slash, unknown path, empty segment value.
      {"PUT", "/api/routes", "", {}},
      {"GET", "/api/routes/", "", {}},
      {"GET", "/api/nothing/here", "", {}},
      {"POST", "/api/routes//state", "301 /api/routes/state", {}},
      {"PATCH", "/api/routes", "", {}},
      {"GET", "/", "", {}},
      {"GET", "/.well-known/acme-challenge/tok123", "GET /.well-known/acme-challenge/{token}", {{"token", "tok123"}}},
      // Unclean paths are redirected to their clean form, the query kept.
      {"GET", "/api//users", "301 /api/users", {}},
      {"GET", "/api//users?limit=5&x=%20", "301 /api/users?limit=5&x=%20", {}},
      {"GET", "/api/./system/status", "301 /api/system/status", {}},
      {"GET", "/api/x/../system/status", "301 /api/system/status", {}},
      {"GET", "/api/%2e%2e/api/routes", "301 /api/routes", {}},
      {"GET", "/api/routes/.", "301 /api/routes", {}},
      {"GET", "/api/routes/./", "301 /api/routes/", {}},
      {"GET", "/..", "301 /", {}},
      {"GET", "//", "301 /", {}},
      // Malformed escapes are not paths.
      {"GET", "/api/interfaces/%zz", "error: invalid URL escape \"%zz\"", {}},
      {"GET", "/api/interfaces/eth%2", "error: invalid URL escape \"%2\"", {}},
  };
  for (const auto& c : cases) {
    PathValues values;
    EXPECT_EQ(Winner(c.method, c.target, &values), c.want) << c.method << " " << c.target;
    for (const auto& [k, v] : c.values) {
      EXPECT_EQ(values.Get(k), v) << c.method << " " << c.target << " " << k;
    }
  }
}

TEST_F(FullTable, RefusesConflictsAndMalformedPatterns) {
  // Every pattern again, under another handler and other wildcard names.
  for (const std::string& line : testutil::ListedRoutes()) {
    std::string again = testutil::PatternOf(line);
    for (std::size_t open = again.find('{'); open != std::string::npos; open = again.find('{', open + 1)) {
      again.insert(open + 1, "x");
    }
    auto r = router_.Add(again, [](Request&, Response&) {});
    ASSERT_FALSE(r.has_value()) << again;
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kConflict)) << r.error().Message();
  }
  struct Case {
    std::string pattern;
    bool conflict;  // else malformed
  };
  const std::vector<Case> cases = {
      {"GET /api/{area}/rates", true},
      {"POST /api/{area}/summary/state", true},
      {"GET /api/interfaces/{x}", true},
      {"DELETE /api/vlans/{id}", true},
      {"GET /api//x", false},
      {"GET /api/x/", false},
      {"GET api/x", false},
      {"GET /api/{x", false},
      {"GET /api/a{x}", false},
      {"GET /api/{x...}/more", false},
      {"GET /api/{x}/{x}", false},
      {"GET /api/{}", false},
      {"GET /api/./x", false},
      {"GET /", false},
      {"FETCH /api/x", false},
      {"/api/x", false},
  };
  const std::size_t before = router_.routes().size();
  for (const auto& c : cases) {
    auto r = router_.Add(c.pattern, [](Request&, Response&) {});
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().Is(core::ErrorKind::kConflict), c.conflict) << c.pattern << ": " << r.error().Message();
  }
  EXPECT_EQ(router_.routes().size(), before);

  // Patterns that are more specific or more general than every overlapping
  // one are accepted, and take only their own requests.
  for (std::string ok : {"GET /api/interfaces/{name}/{rest...}", "GET /api/{rest...}", "PUT /api/routes"}) {
    auto r = router_.Add(ok, [](Request&, Response&) {});
    EXPECT_TRUE(r.has_value()) << ok << ": " << (r ? "" : r.error().Message());
  }
  EXPECT_EQ(Winner("GET", "/api/interfaces/eth0"), "GET /api/interfaces/{name}");
  EXPECT_EQ(Winner("GET", "/api/interfaces/eth0/x/y"), "GET /api/interfaces/{name}/{rest...}");
  EXPECT_EQ(Winner("GET", "/api/system/status"), "GET /api/system/status");
  EXPECT_EQ(Winner("GET", "/api/system/other"), "GET /api/{rest...}");
  EXPECT_EQ(Winner("PUT", "/api/routes"), "PUT /api/routes");
}

// A route cannot exist without its handler: such a pattern is refused and
// takes no place in the table, so it cannot shadow a wider pattern.
TEST(Router, RefusesAPatternWithoutHandler) {
  Router router;
  ASSERT_TRUE(router.Add("GET /api/interfaces/{name}", [](Request&, Response&) {}));
  auto refused = router.Add("GET /api/interfaces/rates", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kInvalid)) << refused.error().Message();
  EXPECT_EQ(router.routes().size(), 1u);
  auto path = ParseRequestPath("/api/interfaces/rates");
  auto found = router.Find("GET", *path, "");
  ASSERT_EQ(found.outcome, Router::Outcome::kMatched);
  EXPECT_EQ(found.route->pattern, "GET /api/interfaces/{name}");
}

TEST(RequestPath, SplitsDecodesAndCleans) {
  struct Case {
    std::string raw;
    std::vector<std::string> segments;
    bool clean;
    std::string cleaned;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"/", {""}, true, "/", "/"},
      {"/api/users", {"api", "users"}, true, "/api/users", "/api/users"},
      {"/api/users/", {"api", "users", ""}, true, "/api/users/", "/api/users/"},
      {"/api//users", {"api", "", "users"}, false, "/api/users", "/api/users"},
      {"/api/%75sers", {"api", "users"}, true, "/api/%75sers", "/api/users"},
      {"/a/b/../c", {"a", "b", "..", "c"}, false, "/a/c", "/a/c"},
      {"/a%2Fb/c", {"a/b", "c"}, true, "/a%2Fb/c", "/a/b/c"},
      {"/a/%2E", {"a", "."}, false, "/a", "/a"},
      // Escaped dot segments are dot segments; an escaped slash is not a separator.
      {"/a/%2e%2E/b", {"a", "..", "b"}, false, "/b", "/b"},
      {"/%2F%2f", {"//"}, true, "/%2F%2f", "///"},
      {"/a%20b/", {"a b", ""}, true, "/a%20b/", "/a b/"},
      {"/a+b/%2B", {"a+b", "+"}, true, "/a+b/%2B", "/a+b/+"},
      {"/..", {".."}, false, "/", "/"},
      {"//", {"", ""}, false, "/", "/"},
      {"/a/./b/", {"a", ".", "b", ""}, false, "/a/b/", "/a/b/"},
      {"/a/%2e./b", {"a", "..", "b"}, false, "/b", "/b"},
      {"/x/" + std::string(3000, 'y'),
       {"x", std::string(3000, 'y')},
       true,
       "/x/" + std::string(3000, 'y'),
       "/x/" + std::string(3000, 'y')},
  };
  // Parsed afresh, and into one path that still holds the one before (as a
  // loop thread parses each request's path): nothing of it may remain.
  RequestPath reused;
  for (const auto& c : cases) {
    auto p = ParseRequestPath(c.raw);
    ASSERT_TRUE(p.has_value()) << c.raw;
    ASSERT_TRUE(ParseRequestPathInto(c.raw, reused).has_value()) << c.raw;
    for (const RequestPath* got : {&*p, &reused}) {
      EXPECT_EQ(got->raw, c.raw);
      EXPECT_EQ(got->segments, c.segments) << c.raw;
      EXPECT_EQ(got->clean, c.clean) << c.raw;
      EXPECT_EQ(got->cleaned, c.cleaned) << c.raw;
      EXPECT_EQ(got->decoded, c.decoded) << c.raw;
    }
  }
  EXPECT_FALSE(ParseRequestPath("").has_value());
  EXPECT_FALSE(ParseRequestPath("api/users").has_value());
  for (const char* bad : {"/a%", "/a/%zz", "/a/%4", "/a/b%2", "/%%41", "/ok/%G0/x"}) {
    EXPECT_FALSE(ParseRequestPath(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quenzo::api
