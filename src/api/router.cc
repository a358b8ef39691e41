/*
 * Keeps a table of method-and-path patterns and finds the one that serves a request. Add parses a
 * pattern, refuses it if it conflicts with an earlier one of the same method, and threads its
 * segments into that method's tree. A request path is first parsed into decoded segments and a
 * cleaned form; Find then answers an unclean path with a redirect and looks up a clean one in the
 * tree. The conflict check is what allows the search to stop at its first full match. The tables
 * have no lock of their own, so Add must not run while another thread searches.
 */
#include "api/router.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/format.h"

namespace quenzo::api {

namespace {

// The methods a pattern may name, in the order AllowedMethods reports them. HEAD is absent because
// Find serves it from the GET patterns.
constexpr std::array<std::string_view, 5> kMethods{"GET", "POST", "PUT", "DELETE", "PATCH"};

// Decodes one segment. On failure it looks for the escape to blame, so that the error quotes that
// and not the whole segment.
core::Result<std::string> DecodeSegment(std::string_view s) {
  if (auto out = PercentDecode(s)) {
    return std::move(*out);
  }
  auto bad = s.find('%');
  // Tries each '%' with the two characters after it and stops at the first that does not decode:
  // in "a%20b%zz" the "%20" passes and "%zz" is quoted.
  while (bad != std::string_view::npos && PercentDecode(s.substr(bad, 3))) {
    bad = s.find('%', bad + 1);
  }
  // An escape cut off by the end of the segment is quoted as far as it goes, as "%4" for "ab%4".
  std::string_view what = bad == std::string_view::npos ? s : s.substr(bad, std::min<std::size_t>(3, s.size() - bad));
  return core::Fail(core::Invalid("invalid URL escape %q", what));
}

// A path as a redirect's location: a backslash escaped, so that no browser
// reads "/\host" as a reference to another host.
std::string SafeLocation(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {
      out.append("%5C");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> SplitSegments(std::string_view path) {
  // path begins with '/'
  std::vector<std::string_view> out;
  // A path has as many segments as slashes, since it begins with one. "/a/b/" gives "a", "b" and
  // an empty last segment, and "/" gives a single empty one. The results are views into path,
  // which must outlive them.
  out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));  // one allocation per request
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

enum class SegKind { kLiteral, kWildcard, kRest };

struct Segment {
  SegKind kind = SegKind::kLiteral;
  std::string text;  // literal text, or the wildcard's name
};

bool IsWildcardName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

// Turns the path part of a pattern into segments, or says why it is malformed. It never returns an
// empty list, which Add relies on when it looks at the last segment.
core::Result<std::vector<Segment>> ParsePatternPath(std::string_view pattern, std::string_view path) {
  auto bad = [&](std::string_view why) { return core::Fail(core::Invalid("bad pattern %q: %s", pattern, why)); };
  if (path.empty() || path.front() != '/') {
    return bad("path must begin with \"/\"");
  }
  if (path == "/") {
    return bad("the root path is reserved for the catch-all");
  }
  std::vector<Segment> segs;
  std::vector<std::string_view> names;
  auto parts = SplitSegments(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.empty()) {
      return bad(i + 1 == parts.size() ? "trailing slash" : "empty segment");
    }
    if (p == "." || p == "..") {
      return bad("dot segment");
    }
    if (p.front() != '{') {
      // Literals are compared with decoded request segments, so an escape written in a pattern
      // would be taken as plain characters.
      if (p.find_first_of("{}%") != std::string_view::npos) {
        return bad("braces or escapes inside a literal segment");
      }
      segs.push_back(Segment{SegKind::kLiteral, std::string(p)});
      continue;
    }
    // This also refuses a lone "{", so p has at least two characters below and p.size() - 2 cannot
    // wrap around.
    if (p.back() != '}') {
      return bad("a wildcard must be a whole segment");
    }
    std::string_view name = p.substr(1, p.size() - 2);
    SegKind kind = SegKind::kWildcard;
    // "{path...}" becomes a rest wildcard named "path". For "{...}" nothing is left of the name,
    // and the name check below refuses it.
    if (name.ends_with("...")) {
      name.remove_suffix(3);
      kind = SegKind::kRest;
      if (i + 1 != parts.size()) {
        return bad("a rest wildcard must be the last segment");
      }
    }
    if (!IsWildcardName(name)) {
      return bad("bad wildcard name");
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return bad("duplicate wildcard name");
    }
    names.push_back(name);
    segs.push_back(Segment{kind, std::string(name)});
  }
  return segs;
}

// How the request sets of two patterns of one method relate.
enum class Relation { kDisjoint, kEquivalent, kMoreSpecific, kMoreGeneral, kOverlaps };

// Walks both patterns side by side, starting from the assumption that each contains the other and
// dropping whichever half a segment disproves. "/a/b" against "/a/{x}" is more specific. "/a/{x}"
// against "/{y}/b" loses both halves, because "/a/b" matches both while each also takes paths the
// other does not: they overlap.
Relation Compare(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  bool a_in_b = true;  // every request a takes, b takes too
  bool b_in_a = true;
  std::size_t i = 0;
  for (;; ++i) {
    bool a_end = i == a.size();
    bool b_end = i == b.size();
    if (a_end && b_end) {
      break;
    }
    // A rest wildcard needs at least one more segment (possibly empty).
    if (a_end || b_end) {
      return Relation::kDisjoint;
    }
    const Segment& x = a[i];
    const Segment& y = b[i];
    // Two rest wildcards at the same place take the same remainders, so the segments before them
    // have already settled the relation.
    if (x.kind == SegKind::kRest && y.kind == SegKind::kRest) {
      break;
    }
    if (x.kind == SegKind::kRest) {
      a_in_b = false;  // b's remaining segments all lie inside a's rest
      break;
    }
    if (y.kind == SegKind::kRest) {
      b_in_a = false;
      break;
    }
    if (x.kind == SegKind::kLiteral && y.kind == SegKind::kLiteral) {
      // One pair of differing literals is enough: no path can match both patterns, whatever the
      // other segments say.
      if (x.text != y.text) {
        return Relation::kDisjoint;
      }
    } else if (x.kind == SegKind::kLiteral) {
      b_in_a = false;
    } else if (y.kind == SegKind::kLiteral) {
      a_in_b = false;
    }
  }
  if (a_in_b && b_in_a) {
    return Relation::kEquivalent;
  }
  if (a_in_b) {
    return Relation::kMoreSpecific;
  }
  if (b_in_a) {
    return Relation::kMoreGeneral;
  }
  return Relation::kOverlaps;
}

}  // namespace

core::Result<RequestPath> ParseRequestPath(std::string_view raw) {
  RequestPath out;
  if (auto parsed = ParseRequestPathInto(raw, out); !parsed) {
    return core::Fail(std::move(parsed).error());
  }
  return out;
}

// Fills a caller's RequestPath, so that its storage can be reused from one request to the next.
// After an error, out is only partly filled and must not be used.
core::Result<void> ParseRequestPathInto(std::string_view raw, RequestPath& out) {
  if (raw.empty() || raw.front() != '/') {
    return core::Fail(core::Invalid("invalid request path %q", raw));
  }
  out.raw.assign(raw);
  out.segments.clear();
  out.decoded.clear();
  out.segments.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '/')));
  // A usual path holds no escape, no empty segment but a last one and no
  // dot segment: it is clean, and its decoded and cleaned forms are itself.
  // Only a path that is not goes through the cleaning below.
  const bool escaped = raw.find('%') != std::string_view::npos;
  bool needs_cleaning = false;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = raw.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view p = raw.substr(start, last ? std::string_view::npos : slash - start);
    // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is
    // the one segment "a/b", not two.
    if (escaped && p.find('%') != std::string_view::npos) {
      auto decoded = DecodeSegment(p);
      if (!decoded) {
        return core::Fail(std::move(decoded).error());
      }
      out.segments.push_back(std::move(*decoded));
    } else {
      out.segments.emplace_back(p);
    }
    const std::string& seg = out.segments.back();
    // Dot segments are recognised after decoding, so "%2e%2e" counts as "..". An empty last
    // segment is just a trailing slash and needs no cleaning.
    needs_cleaning = needs_cleaning || (p.empty() && !last) || seg == "." || seg == "..";
    if (last) {
      break;
    }
    start = slash + 1;
  }
  if (!needs_cleaning) {
    out.clean = true;
    out.cleaned.assign(raw);
    if (!escaped) {
      out.decoded.assign(raw);
    } else {
      out.decoded.push_back('/');
      for (std::size_t i = 0; i < out.segments.size(); ++i) {
        if (i > 0) {
          out.decoded.push_back('/');
        }
        out.decoded.append(out.segments[i]);
      }
    }
    return {};
  }
  // Empty and "." segments go, ".." takes the one before it with it.
  std::vector<std::string_view> kept;
  // The kept parts are views of the raw text, not of the decoded segments, so escapes survive into
  // the cleaned path and it can serve as a redirect's location. Traced for "/a/./b//../c": "a" and
  // "b" are kept, ".." removes "b", "c" follows, and the result is "/a/c".
  kept.reserve(out.segments.size());
  start = 1;
  for (const std::string& seg : out.segments) {
    // Steps through raw in parallel with the segments, which hold exactly one entry for each raw
    // part.
    const std::size_t slash = raw.find('/', start);
    const std::string_view p =
        raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // After the last part slash is npos and the sum wraps to 0, which does no harm because the
    // loop ends there.
    start = slash + 1;
    if (p.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." with nothing before it is dropped, so "/../a" becomes "/a" and the path cannot
      // climb above the root.
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else {
      kept.push_back(p);
    }
  }
  std::string cleaned = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      cleaned.push_back('/');
    }
    cleaned.append(kept[i]);
  }
  // A trailing slash makes a different path and is therefore carried over: "/a/b/../" becomes
  // "/a/", while "/a/b/.." becomes "/a".
  if (raw.size() > 1 && raw.back() == '/' && cleaned != "/") {
    cleaned.push_back('/');
  }
  out.clean = cleaned == raw;
  auto decoded = PercentDecode(cleaned);
  out.decoded = decoded ? std::move(*decoded) : cleaned;
  out.cleaned = std::move(cleaned);
  return {};
}

// One registered pattern as the search needs it. The route is owned by routes_ and only pointed to
// here.
struct Router::Entry {
  Route* route = nullptr;
  std::vector<Segment> segments;
  std::vector<std::string> wildcard_names;  // in path order
};

// One position in a method's tree. leaf and rest point to entries owned by entries_, which are
// allocated singly and so stay in place when that vector grows.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  const Entry* leaf = nullptr;  // a pattern ends here
  const Entry* rest = nullptr;  // a pattern's rest wildcard starts here
};

// Defined here and not in the header, because destroying the owned nodes and entries needs their
// complete types.
Router::Router() = default;
Router::~Router() = default;

// Checks everything before it changes the tables, so a refused pattern leaves the router as it
// was.
core::Result<void> Router::Add(std::string_view pattern, Handler handler, std::size_t max_body, bool on_loop,
                               Access access) {
  if (!handler) {
    return core::Fail(core::Invalid("bad pattern %q: no handler serves it", pattern));
  }
  auto blank = pattern.find(' ');
  if (blank == std::string_view::npos) {
    return core::Fail(core::Invalid("bad pattern %q: missing method", pattern));
  }
  std::string_view method = pattern.substr(0, blank);
  std::string_view path = pattern.substr(blank + 1);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return core::Fail(core::Invalid("bad pattern %q: unsupported method %q", pattern, method));
  }
  auto segs = ParsePatternPath(pattern, path);
  if (!segs) {
    return core::Fail(std::move(segs).error());
  }
  // Only patterns of the same method can conflict. One lying wholly inside another is allowed,
  // such as "/a/b" beside "/a/{x}", because the search prefers the more specific one.
  for (const auto& e : entries_) {
    if (e->route->method != method) {
      continue;
    }
    Relation r = Compare(*segs, e->segments);
    if (r == Relation::kEquivalent || r == Relation::kOverlaps) {
      return core::Fail(core::Conflict("pattern %q conflicts with pattern %q: %s", pattern, e->route->pattern,
                                       r == Relation::kEquivalent
                                           ? "both match the same requests"
                                           : "some requests match both and neither is more specific"));
    }
  }

  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->method = std::string(method);
  route->max_body = max_body;
  route->on_loop = on_loop;
  route->access = access;
  route->handler = std::move(handler);
  auto entry = std::make_unique<Entry>();
  entry->route = route.get();
  entry->segments = std::move(*segs);

  Node* tree = nullptr;
  for (auto& [m, t] : trees_) {
    if (m == method) {
      tree = t.get();
    }
  }
  if (tree == nullptr) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    tree = trees_.back().second.get();
  }
  Node* node = tree;
  for (const Segment& s : entry->segments) {
    switch (s.kind) {
      case SegKind::kLiteral: {
        auto it = node->literals.find(s.text);
        if (it == node->literals.end()) {
          it = node->literals.emplace(s.text, std::make_unique<Node>()).first;
        }
        node = it->second.get();
        break;
      }
      case SegKind::kWildcard:
        // Wildcards at the same position share one node whatever they are called, as in "/a/{x}"
        // and "/a/{y}/b". The names are therefore kept with the entry and not in the tree.
        entry->wildcard_names.push_back(s.text);
        if (!node->wildcard) {
          node->wildcard = std::make_unique<Node>();
        }
        node = node->wildcard.get();
        break;
      case SegKind::kRest:
        entry->wildcard_names.push_back(s.text);
        node->rest = entry.get();
        break;
    }
  }
  // After a rest wildcard, node is still the parent at which the rest begins. Marking it as a leaf
  // too would make "/files/{p...}" match "/files", which has no segment for the rest.
  if (entry->segments.back().kind != SegKind::kRest) {
    node->leaf = entry.get();
  }
  routes_.push_back(std::move(route));
  entries_.push_back(std::move(entry));
  return {};
}

const Router::Entry* Router::Search(std::string_view method, const std::vector<std::string>& segments,
                                    std::vector<std::string>& captures) const {
  const Node* tree = nullptr;
  for (const auto& [m, t] : trees_) {
    if (m == method) {
      tree = t.get();
    }
  }
  if (tree == nullptr) {
    return nullptr;
  }
  // Depth first, literal before wildcard before rest: with a table free of
  // conflicts the first full match is the most specific one.
  auto walk = [&](auto& self, const Node* node, std::size_t i) -> const Entry* {
    // The leaf is null where no pattern ends, and the caller then backs up to its next choice.
    // With "/a/b" and "/a/{x}/c", the path "/a/b/c" fails below the literal "b" and is then found
    // through the wildcard.
    if (i == segments.size()) {
      return node->leaf;
    }
    const std::string& seg = segments[i];
    if (auto it = node->literals.find(seg); it != node->literals.end()) {
      if (const Entry* e = self(self, it->second.get(), i + 1)) {
        return e;
      }
    }
    // A plain wildcard takes no empty segment, so "/a/" does not match "/a/{x}". A rest wildcard
    // does accept it.
    if (node->wildcard && !seg.empty()) {
      captures.push_back(seg);
      if (const Entry* e = self(self, node->wildcard.get(), i + 1)) {
        return e;
      }
      // Takes back the capture of a branch that failed. Otherwise the captures would no longer
      // line up with the found entry's wildcard names.
      captures.pop_back();
    }
    // Reached only with at least one segment left. The remaining ones are joined again with
    // slashes, so "x" and "y" are captured as "x/y".
    if (node->rest != nullptr) {
      std::string rest;
      for (std::size_t j = i; j < segments.size(); ++j) {
        if (j > i) {
          rest.push_back('/');
        }
        rest.append(segments[j]);
      }
      captures.push_back(std::move(rest));
      return node->rest;
    }
    return nullptr;
  };
  return walk(walk, tree, 0);
}

Router::Lookup Router::Find(std::string_view method, const RequestPath& path, std::string_view query) const {
  Lookup out;
  // An unclean path is redirected before any search, so its segments, which still hold the dots
  // and empty parts, are not matched. The query is carried over unchanged.
  if (!path.clean) {
    out.outcome = Outcome::kRedirect;
    out.location = SafeLocation(path.cleaned);
    if (!query.empty()) {
      out.location.push_back('?');
      out.location.append(query);
    }
    return out;
  }
  std::vector<std::string> captures;
  const Entry* e = Search(method == "HEAD" ? std::string_view("GET") : method, path.segments, captures);
  if (e == nullptr) {
    return out;
  }
  out.outcome = Outcome::kMatched;
  out.route = e->route;
  // Names and captures are both in path order, so they pair up by index.
  for (std::size_t i = 0; i < e->wildcard_names.size() && i < captures.size(); ++i) {
    out.values.Set(e->wildcard_names[i], std::move(captures[i]));
  }
  return out;
}

// Repeats the search once per method and reports those with a match. Each round needs a fresh list
// of captures, which is then discarded.
std::vector<std::string> Router::AllowedMethods(const RequestPath& path) const {
  std::vector<std::string> out;
  for (std::string_view m : kMethods) {
    std::vector<std::string> captures;
    const Entry* e = Search(m, path.segments, captures);
    if (e != nullptr) {
      out.emplace_back(m);
    }
  }
  return out;
}

}  // namespace quenzo::api
