// The API's route table: method-and-path patterns matched against request
// paths, the most specific pattern winning.
//
// A pattern is a method word, one blank and an absolute path whose segments
// are literal text, a one-segment wildcard "{name}" (a whole, non-empty
// segment) or, as the last segment, a rest wildcard "{name...}" that takes
// the remaining path, slashes included (empty when the path ends in a slash
// right before it). A GET pattern also serves HEAD. Comparing two patterns
// segment by segment, a literal beats a wildcard and a one-segment wildcard
// beats a rest wildcard; two patterns of one method that could both match
// some request without one being more specific are refused when added.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/access.h"
#include "api/message.h"
#include "core/error.h"

namespace quenzo::api {

// A request path split into segments, percent-decoded.
struct RequestPath {
  std::string raw;                    // as sent, without the query
  std::vector<std::string> segments;  // decoded; "/a/b/" gives {"a", "b", ""}
  std::string decoded;                // the cleaned path, decoded
  bool clean = true;                  // no doubled slash, no "." or ".." segment
  std::string cleaned;                // the cleaned form of raw (still escaped)
};

// Splits and decodes a path (the request target without its query). A path
// that does not begin with "/" or holds a malformed escape is an error.
core::Result<RequestPath> ParseRequestPath(std::string_view raw);
// The same into out, whose memory (the segments' list, the texts) is used
// again; out holds nothing meaningful after an error.
core::Result<void> ParseRequestPathInto(std::string_view raw, RequestPath& out);

// One registered pattern.
struct Route {
  std::string pattern;  // "GET /api/interfaces/{name}"
  std::string method;   // "GET"
  Handler handler;
  std::size_t max_body = 0;  // the largest body it takes; 0: the transport's bound
  bool on_loop = false;      // its handler never blocks (RouteRow::on_loop)
  Access access = Access::kNotRead;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a pattern with the handler that serves it. A malformed pattern, one
  // without a handler, or one that conflicts with an earlier one of the same
  // method, is refused and the table is unchanged.
  core::Result<void> Add(std::string_view pattern, Handler handler, std::size_t max_body = 0, bool on_loop = false,
                         Access access = Access::kNotRead);

  enum class Outcome {
    kMatched,    // route and values are set
    kRedirect,   // location holds the cleaned path and the query
    kUnmatched,  // no pattern takes the request
  };
  struct Lookup {
    Outcome outcome = Outcome::kUnmatched;
    const Route* route = nullptr;
    PathValues values;
    std::string location;
  };

  // Picks the route of a request. An unclean path is answered with a
  // redirect before any pattern is tried; the location never begins with
  // "//" or "/\" (a backslash is sent escaped), which browsers would take
  // for another host. HEAD is served by GET patterns.
  Lookup Find(std::string_view method, const RequestPath& path, std::string_view query) const;

  // The methods (HEAD left out) whose patterns match the path, in the
  // order GET, POST, PUT, DELETE, PATCH.
  std::vector<std::string> AllowedMethods(const RequestPath& path) const;

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

 private:
  struct Node;
  struct Entry;
  const Entry* Search(std::string_view method, const std::vector<std::string>& segments,
                      std::vector<std::string>& captures) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // one per method
};

}  // namespace quenzo::api
