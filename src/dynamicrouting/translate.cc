/*
 * Turns a routing filter rule into the daemon's statements, either by rewriting its text or by
 * assembling them from its fields, and separately checks finished text for nesting, strings and
 * comment markers. Rule text goes through one ordered table of rewrites, each working on what the
 * previous one left. A rewrite pairs the words a match can begin with and a matcher made of small
 * steps that pass a position along and hand a failure on as npos. The table is built once and then
 * only read. Translation does not run the check, so a caller that wants both calls them in turn.
 */
#include "dynamicrouting/translate.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/format.h"
#include "core/strings.h"

namespace quenzo::dynamicrouting {

namespace {

using core::IsSpaceASCII;
using core::Sprintf;
using core::TrimSpace;

// The rewrites below are small hand-written matchers, each equal to one
// regular expression (given in its comment) with leftmost-first,
// non-overlapping replacement. They run for every rule at every change, so
// they avoid a regex engine.

bool IsWord(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPrefixChar(char c) { return IsDigit(c) || c == '.' || c == '/'; }  // [0-9\.\/]
bool IsNameChar(char c) { return IsWord(c); }                             // [A-Za-z0-9_]

// Each step returns the end of what it matched, or std::string_view::npos.
std::size_t Lit(std::string_view s, std::size_t i, std::string_view lit) {
  // The npos test has to come first, since substr throws for a start beyond the end. Because each
  // step accepts npos and returns it, matchers can nest their calls and test only the last result.
  if (i == std::string_view::npos || s.substr(i).substr(0, lit.size()) != lit) {
    return std::string_view::npos;
  }
  return i + lit.size();
}

// \s* (min 0) or \s+ (min 1).
std::size_t Spaces(std::string_view s, std::size_t i, std::size_t min) {
  if (i == std::string_view::npos) {
    return std::string_view::npos;
  }
  std::size_t j = i;
  while (j < s.size() && IsSpaceASCII(s[j])) {
    ++j;
  }
  // With min 1, "dst in" gets past the blank while "dstin" fails; with min 0 the step succeeds
  // even where no blank stands.
  return j - i >= min ? j : std::string_view::npos;
}

// [class]+ ; the matched text goes to out.
template <class Pred>
std::size_t Run(std::string_view s, std::size_t i, Pred pred, std::string_view* out) {
  if (i == std::string_view::npos) {
    return std::string_view::npos;
  }
  std::size_t j = i;
  while (j < s.size() && pred(s[j])) {
    ++j;
  }
  // An empty run is a failure, as for a regex "+", and leaves out as it was.
  if (j == i) {
    return std::string_view::npos;
  }
  if (out != nullptr) {
    *out = s.substr(i, j - i);
  }
  return j;
}

// An optional single character.
std::size_t Opt(std::string_view s, std::size_t i, char c) {
  if (i == std::string_view::npos) {
    return std::string_view::npos;
  }
  return i < s.size() && s[i] == c ? i + 1 : i;
}

// (?:\s*;)? : the blanks and the semicolon, or nothing.
std::size_t OptSemicolon(std::string_view s, std::size_t i) {
  // When no semicolon follows, i itself is returned, so the blanks looked at stay in the text:
  // "accept  }" keeps both of its blanks, while "accept ;" is taken whole.
  std::size_t j = Spaces(s, i, 0);
  return j < s.size() && s[j] == ';' ? j + 1 : i;
}

// \b before position i.
bool BoundaryAt(std::string_view s, std::size_t i) {
  // Both ends of the text count as non-word, so a word at the very start or end has its boundary
  // there.
  bool before = i > 0 && IsWord(s[i - 1]);
  bool after = i < s.size() && IsWord(s[i]);
  return before != after;
}

// What a matcher found: end is an index into the whole text, just past the match, not a length.
struct Match {
  std::size_t end;
  std::string replacement;
};
using Matcher = std::function<std::optional<Match>(std::string_view, std::size_t)>;

// Replaces every non-overlapping match, leftmost first. Every match begins
// with one of the needles, so only the places where a needle stands are
// tried; text without any is left as it is.
void ReplaceAll(std::string& text, const std::vector<std::string_view>& needles, const Matcher& match) {
  // The view looks into text itself, so text must stay unchanged until the last line puts the
  // finished copy in its place. Matchers get the whole text and a position, which lets them look
  // at the character before it.
  std::string_view s = text;
  auto next = [&](std::size_t from) {
    std::size_t best = std::string_view::npos;
    for (std::string_view n : needles) {
      // npos is the largest size_t, so a needle that is not found never wins the minimum, and the
      // result is npos only when none is left.
      best = std::min(best, s.find(n, from));
    }
    return best;
  };
  std::size_t at = next(0);
  if (at == std::string_view::npos) {
    return;
  }
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (at != std::string_view::npos) {
    out.append(s.substr(i, at - i));
    // A match must end beyond its start; an empty one would leave i where it was and the loop
    // would not advance.
    if (auto m = match(s, at); m && m->end > at) {
      out += m->replacement;
      i = m->end;
    } else {
      // A needle that does not lead to a match costs one character: it is copied and the search
      // goes on right behind it.
      out += s[at];
      i = at + 1;
    }
    at = next(i);
  }
  out.append(s.substr(i));
  text = std::move(out);
}

// The text put in is not searched again. The string looked for must not be empty: find would then
// succeed at i each time and the loop would never end.
std::string ReplacePlain(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t at = s.find(from, i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, at - i));
    out.append(to);
    i = at + from.size();
  }
}

// "dst\s+in\s+PREFIX" and its variants: keyword, operator, prefix.
std::optional<Match> DstMatch(std::string_view s, std::size_t i, int form) {
  // The nested calls read from the inside out: each inner call yields the position at which the
  // next one starts. The caller picks one form per rewrite, so the forms are tried over the whole
  // text one after another, not side by side at each place.
  std::size_t j = Lit(s, i, "dst");
  std::string_view p;
  std::string_view a;
  std::string_view b;
  switch (form) {
    case 1:  // dst\s+in\s+([0-9\.\/]+)\{([0-9]+),([0-9]+)\}
      j = Run(s, Spaces(s, Lit(s, Spaces(s, j, 1), "in"), 1), IsPrefixChar, &p);
      j = Run(s, Lit(s, j, "{"), IsDigit, &a);
      j = Lit(s, Run(s, Lit(s, j, ","), IsDigit, &b), "}");
      if (j == std::string_view::npos) {
        return std::nullopt;
      }
      return Match{j, Sprintf("net ~ [ %s{%s,%s} ]", p, a, b)};
    case 2:  // dst\s+in\s+([0-9\.\/]+)
      j = Run(s, Spaces(s, Lit(s, Spaces(s, j, 1), "in"), 1), IsPrefixChar, &p);
      if (j == std::string_view::npos) {
        return std::nullopt;
      }
      return Match{j, Sprintf("net ~ [ %s+ ]", p)};
    case 3:  // dst\s*==\s*([0-9\.\/]+)
      j = Run(s, Spaces(s, Lit(s, Spaces(s, j, 0), "=="), 0), IsPrefixChar, &p);
      if (j == std::string_view::npos) {
        return std::nullopt;
      }
      return Match{j, Sprintf("net = %s", p)};
    default:  // dst\s*!=\s*([0-9\.\/]+)
      j = Run(s, Spaces(s, Lit(s, Spaces(s, j, 0), "!="), 0), IsPrefixChar, &p);
      if (j == std::string_view::npos) {
        return std::nullopt;
      }
      return Match{j, Sprintf("net != %s", p)};
  }
}

// protocol\s+NAME\b
Matcher Protocol(std::string_view name, std::string_view source) {
  // The lambda keeps views, not copies, so name and source must outlive the matcher; the string
  // literals in the table do. The same holds for the other matcher makers here.
  return [name, source](std::string_view s, std::size_t i) -> std::optional<Match> {
    std::size_t j = Lit(s, Spaces(s, Lit(s, i, "protocol"), 1), name);
    // The name has to end here: "protocol bgp)" matches, "protocol bgp2" does not.
    if (j == std::string_view::npos || !BoundaryAt(s, j)) {
      return std::nullopt;
    }
    return Match{j, "source = " + std::string(source)};
  };
}

// set\s+WORD\s*=?\s*([0-9]+);?  (digits only, or digits and dots for gw)
std::size_t SetStatement(std::string_view s, std::size_t i, std::string_view word, bool dotted,
                         std::string_view* value) {
  // The position after the word may be followed by blanks, one "=" and blanks again, each
  // optional, so "set distance 20" and "set distance=20" reach the same digits.
  std::size_t j = Lit(s, Spaces(s, Lit(s, i, "set"), 1), word);
  j = Spaces(s, Opt(s, Spaces(s, j, 0), '='), 0);
  j = dotted ? Run(
                   s, j, [](char c) { return IsDigit(c) || c == '.'; }, value)
             : Run(s, j, IsDigit, value);
  // A semicolon directly after the value is part of the match, because the replacements bring
  // their own and the text would otherwise end up with two.
  return j == std::string_view::npos ? std::string_view::npos : Opt(s, j, ';');
}

Matcher SetValue(std::string_view word, std::string_view assign, bool dotted = false) {
  return [word, assign, dotted](std::string_view s, std::size_t i) -> std::optional<Match> {
    std::string_view v;
    std::size_t j = SetStatement(s, i, word, dotted, &v);
    if (j == std::string_view::npos) {
      return std::nullopt;
    }
    return Match{j, Sprintf("%s = %s;", assign, v)};
  };
}

// set\s+bgp-communities\.VERB\s+([0-9]+):([0-9]+);?
Matcher CommunityEdit(std::string_view verb) {
  return [verb](std::string_view s, std::size_t i) -> std::optional<Match> {
    std::string_view a;
    std::string_view b;
    std::size_t j = Lit(s, Spaces(s, Lit(s, i, "set"), 1), "bgp-communities.");
    j = Run(s, Spaces(s, Lit(s, j, verb), 1), IsDigit, &a);
    j = Run(s, Lit(s, j, ":"), IsDigit, &b);
    if (j == std::string_view::npos) {
      return std::nullopt;
    }
    // "set bgp-communities.add 65000:100" becomes "bgp_community.add((65000, 100));"; the verb is
    // carried over unchanged into the method name.
    return Match{Opt(s, j, ';'), Sprintf("bgp_community.%s((%s, %s));", verb, a, b)};
  };
}

// \bWORD(?:\s*;)? for each word, replaced by replacement.
Matcher Action(std::vector<std::string_view> words, std::string_view replacement) {
  return [words = std::move(words), replacement](std::string_view s, std::size_t i) -> std::optional<Match> {
    // The test looks at the character before the word, which is why ReplaceAll hands over the
    // whole text: in "no_accept" the underscore is a word character and the place is passed over.
    if (!BoundaryAt(s, i)) {
      return std::nullopt;
    }
    for (std::string_view w : words) {
      if (std::size_t j = Lit(s, i, w); j != std::string_view::npos) {
        // Taking an existing semicolon into the match makes "accept", "accept;" and "accept ;" all
        // come out as "accept;".
        return Match{OptSemicolon(s, j), std::string(replacement)};
      }
    }
    return std::nullopt;
  };
}

// Strips every leading and trailing '^' and '$'.
std::string_view TrimAnchors(std::string_view s) { return TrimSpace(s, "^$"); }

struct Rewrite {
  std::vector<std::string_view> needles;  // every match begins with one of them
  Matcher match;                          // null: the plain "dst-len" rewrite
};

// The chain in the order it is applied. It is built on the first call, and the language makes that
// initialisation safe against concurrent first calls. A new row sees the text as the rows above it
// left it, so its place is part of its meaning.
const std::vector<Rewrite>& Rewrites() {
  static const std::vector<Rewrite> rewrites = [] {
    std::vector<Rewrite> r;
    r.push_back({{"dst"}, [](std::string_view s, std::size_t i) { return DstMatch(s, i, 1); }});
    r.push_back({{"dst"}, [](std::string_view s, std::size_t i) { return DstMatch(s, i, 2); }});
    r.push_back({{"dst"}, [](std::string_view s, std::size_t i) { return DstMatch(s, i, 3); }});
    r.push_back({{"dst"}, [](std::string_view s, std::size_t i) { return DstMatch(s, i, 4); }});
    // The four rows above leave "dst-len" alone, since a "-" stands where they need a blank or an
    // operator.
    r.push_back({{}, nullptr});  // the plain "dst-len" -> "net.len"
    r.push_back({{"protocol"}, Protocol("bgp", "RTS_BGP")});
    r.push_back({{"protocol"}, Protocol("ospf", "RTS_OSPF")});
    r.push_back({{"protocol"}, Protocol("connected", "RTS_DEVICE")});
    r.push_back({{"protocol"}, Protocol("static", "RTS_STATIC")});
    r.push_back({{"protocol"}, Protocol("rip", "RTS_RIP")});
    // bgp-communities\s+includes\s+([0-9]+):([0-9]+)
    r.push_back({{"bgp-communities"}, [](std::string_view s, std::size_t i) -> std::optional<Match> {
                   std::string_view a;
                   std::string_view b;
                   std::size_t j = Spaces(s, Lit(s, Spaces(s, Lit(s, i, "bgp-communities"), 1), "includes"), 1);
                   j = Run(s, Lit(s, Run(s, j, IsDigit, &a), ":"), IsDigit, &b);
                   if (j == std::string_view::npos) {
                     return std::nullopt;
                   }
                   // "bgp-communities includes 65000:100" becomes "(65000, 100) ~ bgp_community":
                   // the sides change places, the pair standing first.
                   return Match{j, Sprintf("(%s, %s) ~ bgp_community", a, b)};
                 }});
    // bgp-communities\s+(?:in|equal-list)\s+([A-Za-z0-9_]+)
    r.push_back({{"bgp-communities"}, [](std::string_view s, std::size_t i) -> std::optional<Match> {
                   std::size_t k = Spaces(s, Lit(s, i, "bgp-communities"), 1);
                   for (std::string_view op : {"in", "equal-list"}) {
                     std::string_view name;
                     // The blank required after the operator keeps "in" from matching the
                     // beginning of "includes".
                     std::size_t j = Run(s, Spaces(s, Lit(s, k, op), 1), IsNameChar, &name);
                     if (j != std::string_view::npos) {
                       return Match{j, Sprintf("bgp_community ~ comm_%s", name)};
                     }
                   }
                   return std::nullopt;
                 }});
    // bgp-as-path\s+in\s+([A-Za-z0-9_]+)
    r.push_back({{"bgp-as-path"}, [](std::string_view s, std::size_t i) -> std::optional<Match> {
                   std::string_view name;
                   std::size_t j =
                       Run(s, Spaces(s, Lit(s, Spaces(s, Lit(s, i, "bgp-as-path"), 1), "in"), 1), IsNameChar, &name);
                   if (j == std::string_view::npos) {
                     return std::nullopt;
                   }
                   // "bgp-as-path in PEERS" becomes "bgp_path.last ~ aslist_PEERS"; the list must
                   // therefore be defined under the prefixed name, as community lists are under
                   // "comm_".
                   return Match{j, Sprintf("bgp_path.last ~ aslist_%s", name)};
                 }});
    // bgp-as-path\s+"([^"]+)"
    r.push_back({{"bgp-as-path"}, [](std::string_view s, std::size_t i) -> std::optional<Match> {
                   std::string_view quoted;
                   std::size_t j = Lit(s, Spaces(s, Lit(s, i, "bgp-as-path"), 1), "\"");
                   // At least one character must stand between the quotes; an empty pair does not
                   // match and stays in the text.
                   j = Lit(s,
                           Run(
                               s, j, [](char c) { return c != '"'; }, &quoted),
                           "\"");
                   if (j == std::string_view::npos) {
                     return std::nullopt;
                   }
                   // The anchors are dropped and the rest is set between two stars: bgp-as-path
                   // "^65001$" becomes "bgp_path ~ [= * 65001 * =]".
                   return Match{j, Sprintf("bgp_path ~ [= * %s * =]", TrimAnchors(quoted))};
                 }});
    r.push_back({{"set"}, SetValue("bgp-local-pref", "bgp_local_pref")});
    r.push_back({{"set"}, SetValue("bgp-med", "bgp_med")});
    r.push_back({{"set"}, SetValue("distance", "preference")});
    r.push_back({{"set"}, SetValue("gw", "gw", true)});
    // set\s+bgp-path-prepend\s*=?\s*([0-9]+);?
    r.push_back({{"set"}, [](std::string_view s, std::size_t i) -> std::optional<Match> {
                   std::string_view digits;
                   std::size_t j = SetStatement(s, i, "bgp-path-prepend", false, &digits);
                   if (j == std::string_view::npos) {
                     return std::nullopt;
                   }
                   std::uint64_t n = 0;
                   auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
                   // Zero, and digits too large for 64 bits, for which from_chars reports an
                   // error, produce no prepend statement.
                   if (ec != std::errc() || ptr != digits.data() + digits.size() || n == 0) {
                     return Match{j, std::string(s.substr(i, j - i))};  // left as it was
                   }
                   // Up to 10 the number is a count: 2 gives "bgp_path.prepend(bgp_path.first); "
                   // twice, with the trailing blank each time.
                   if (n <= 10) {
                     std::string out;
                     for (std::uint64_t k = 0; k < n; ++k) {
                       out += "bgp_path.prepend(bgp_path.first); ";
                     }
                     return Match{j, out};
                   }
                   // Above 10 the number is itself the argument: 65001 gives the single statement
                   // "bgp_path.prepend(65001);".
                   return Match{j, Sprintf("bgp_path.prepend(%d);", n)};
                 }});
    r.push_back({{"set"}, CommunityEdit("add")});
    r.push_back({{"set"}, CommunityEdit("delete")});
    r.push_back({{"accept"}, Action({"accept"}, "accept;")});
    r.push_back({{"reject", "discard"}, Action({"reject", "discard"}, "reject;")});
    // \)\s*\{
    r.push_back({{")"}, [](std::string_view s, std::size_t i) -> std::optional<Match> {
                   // Text already reading ") then {" does not match, as "then" stands where only
                   // blanks may come before the brace.
                   std::size_t j = Lit(s, Spaces(s, Lit(s, i, ")"), 0), "{");
                   if (j == std::string_view::npos) {
                     return std::nullopt;
                   }
                   return Match{j, ") then {"};
                 }});
    return r;
  }();
  return rewrites;
}

std::string TranslateText(std::string_view text) {
  std::string out(text);
  for (const Rewrite& r : Rewrites()) {
    if (r.match) {
      ReplaceAll(out, r.needles, r.match);
    } else if (out.find("dst-len") != std::string_view::npos) {
      out = ReplacePlain(out, "dst-len", "net.len");
    }
  }
  return out.find(") then then {") == std::string_view::npos ? out : ReplacePlain(out, ") then then {", ") then {");
}

// The first two pieces of text split at every colon; nullopt without a colon.
std::optional<std::pair<std::string_view, std::string_view>> ColonPair(std::string_view text) {
  // "65000:100:7" gives "65000" and "100", the rest being dropped; "65000:" gives an empty second
  // piece. Both are views into text and live no longer than it.
  std::size_t c = text.find(':');
  if (c == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(c + 1);
  return std::pair(text.substr(0, c), rest.substr(0, rest.find(':')));
}

// Collects the match fields as conditions, joins them with "&&", then writes the set fields as one
// statement per line and the action last.
std::string TranslateStructured(const RoutingFilterRule& r) {
  std::vector<std::string> conditions;
  if (!r.prefix.empty()) {
    std::string_view p = TrimSpace(r.prefix);
    std::string_view len = TrimSpace(r.prefix_len);
    // Without a length the prefix gets "+", the same form the text rewrite gives "dst in PREFIX".
    if (len.empty()) {
      conditions.push_back(Sprintf("net ~ [ %s+ ]", p));
    } else if (std::size_t dash = len.find('-'); dash == std::string_view::npos) {
      conditions.push_back(Sprintf("net ~ [ %s{%s,32} ]", p, len));
    } else if (len.find('-', dash + 1) == std::string_view::npos) {
      // Two numbers are both bounds, with blanks around the dash allowed: "16 - 24" gives
      // "{16,24}".
      conditions.push_back(
          Sprintf("net ~ [ %s{%s,%s} ]", p, TrimSpace(len.substr(0, dash)), TrimSpace(len.substr(dash + 1))));
    }
  }
  // Names are compared in lower case, so "BGP" and "bgp" give the same condition; an empty value
  // or "any" gives none.
  if (!r.match_protocol.empty() && r.match_protocol != "any") {
    std::string proto = core::ToLowerASCII(r.match_protocol);
    if (proto == "bgp") {
      conditions.emplace_back("source = RTS_BGP");
    } else if (proto == "ospf") {
      conditions.emplace_back("source = RTS_OSPF");
    } else if (proto == "static") {
      conditions.emplace_back("source = RTS_STATIC");
    } else if (proto == "connected") {
      conditions.emplace_back("source = RTS_DEVICE");
    }
  }
  if (!r.match_as_path.empty()) {
    // Blanks are trimmed before the anchors, because a blank after "$" would otherwise shield it
    // from being stripped.
    conditions.push_back(Sprintf("bgp_path ~ [= * %s * =]", TrimAnchors(TrimSpace(r.match_as_path))));
  }
  if (!r.match_community.empty()) {
    if (auto pair = ColonPair(TrimSpace(r.match_community))) {
      conditions.push_back(Sprintf("(%s, %s) ~ bgp_community", pair->first, pair->second));
    }
  }

  std::string out = "if ";
  // The "if" needs a condition, so a rule with none gets "true" and applies to every route that
  // reaches it.
  if (conditions.empty()) {
    out += "true";
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    out += (i == 0 ? "" : " && ") + conditions[i];
  }
  out += " then {\n";
  // Numbers below 1 mean unset here and in the metric and distance below, so a zero writes no
  // statement.
  if (r.set_local_pref >= 1) {
    out += Sprintf("    bgp_local_pref = %d;\n", r.set_local_pref);
  }
  if (r.set_metric >= 1) {
    out += Sprintf("    bgp_med = %d;\n", r.set_metric);
  }
  // The count is written out in full whatever its size, unlike in the text rewrite, which changes
  // form above 10; zero or less writes nothing.
  for (std::int64_t k = 0; k < r.set_as_prepend; ++k) {
    out += "    bgp_path.prepend(bgp_path.first);\n";
  }
  if (std::string_view c = TrimSpace(r.set_community); !c.empty()) {
    if (auto pair = ColonPair(c)) {
      out += Sprintf("    bgp_community.add((%s, %s));\n", pair->first, pair->second);
    }
  }
  if (std::string_view hop = TrimSpace(r.set_next_hop); !hop.empty()) {
    out += Sprintf("    bgp_next_hop = %s;\n", hop);
  }
  if (r.set_distance >= 1) {
    out += Sprintf("    preference = %d;\n", r.set_distance);
  }
  // Only the exact spellings "discard" and "reject" refuse the route; every other action, an empty
  // one included, accepts it.
  out += r.action == "discard" || r.action == "reject" ? "    reject;\n" : "    accept;\n";
  out += "}";
  return out;
}

}  // namespace

// Any non-blank text wins outright: the structured fields are then not read at all, not even to
// add to it.
std::string TranslateFilterRule(const RoutingFilterRule& rule) {
  std::string_view text = TrimSpace(rule.rule);
  if (!text.empty()) {
    return TranslateText(text);
  }
  return TranslateStructured(rule);
}

// Goes through the text once, keeping a stack of the closers still due, and returns at the first
// fault, so the message names the earliest one found.
core::Result<void> CheckRuleText(std::string_view translated) {
  std::vector<char> open;  // the closers expected, innermost last
  bool in_string = false;
  bool line_start = true;
  for (std::size_t i = 0; i < translated.size(); ++i) {
    char c = translated[i];
    // Looks ahead over the whole line from its first character, before that character is judged.
    // Leading blanks are trimmed, so an indented "include" is refused as well, and so is any word
    // that begins with it.
    if (line_start && !in_string) {
      std::string_view line = translated.substr(i);
      line = line.substr(0, line.find('\n'));
      if (TrimSpace(line).starts_with("include")) {
        return core::Fail(core::Invalid("rule text has a line beginning with \"include\""));
      }
    }
    // Must be set before the string branch below, whose continue skips the rest of the loop.
    line_start = c == '\n';
    // A carriage return would end a line for the file's reader that no
    // check here saw end; no other control byte belongs in a rule either.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
      return core::Fail(core::Invalid("rule text holds a control character"));
    }
    // DEL lies above the range tested before, so it needs a test of its own.
    if (static_cast<unsigned char>(c) == 0x7f) {
      return core::Fail(core::Invalid("rule text holds a control character"));
    }
    // Control bytes have been refused by now, inside strings too. Brackets and comment markers
    // within a string are plain text and must not reach the switch, where they would upset the
    // stack.
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\n') {
        return core::Fail(core::Invalid("rule text holds a string that does not end on its line"));
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '#':
        return core::Fail(core::Invalid("rule text holds a comment marker \"#\""));
      case '/':
        if (i + 1 < translated.size() && translated[i + 1] == '*') {
          return core::Fail(core::Invalid("rule text holds a comment marker \"/*\""));
        }
        break;
      // A closing marker is refused even without an opening one. The stars in "[= * 65001 * =]"
      // pass, as no slash follows them.
      case '*':
        if (i + 1 < translated.size() && translated[i + 1] == '/') {
          return core::Fail(core::Invalid("rule text holds a comment marker \"*/\""));
        }
        break;
      case '(':
        // Pushing the closer rather than the opener turns the later check into a plain comparison
        // with the character read.
        open.push_back(')');
        break;
      case '[':
        open.push_back(']');
        break;
      case '{':
        open.push_back('}');
        break;
      case ')':
      case ']':
      case '}':
        if (open.empty()) {
          return core::Fail(core::Invalid("rule text closes %q that it did not open", std::string(1, c)));
        }
        // Counting alone would accept "([)]"; here its ")" meets "]" on top of the stack and is
        // refused.
        if (open.back() != c) {
          return core::Fail(
              core::Invalid("rule text closes %q where %q is due", std::string(1, c), std::string(1, open.back())));
        }
        open.pop_back();
        break;
      default:
        break;
    }
  }
  // A string open on the last line meets no newline, so the loop itself cannot report it.
  if (in_string) {
    return core::Fail(core::Invalid("rule text holds a string that does not end on its line"));
  }
  // Only the innermost closer still due is named: "if (a) { [" reports "]", not "}".
  if (!open.empty()) {
    return core::Fail(core::Invalid("rule text leaves %q unclosed", std::string(1, open.back())));
  }
  return {};
}

}  // namespace quenzo::dynamicrouting
