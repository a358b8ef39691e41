/*
 * Turns birdc's text into records, one line at a time, with small field and number helpers shared
 * by the parsers. Where an entry spans several lines, a heading or route line opens a record and
 * the indented lines after it fill it in, so lines must arrive in the order birdc prints them. The
 * neighbour and LSA listings instead give one record per row. Finish comes after the last line: it
 * closes a record still open and returns the results, except for BGP routes, which go to a
 * callback as each is completed.
 */
#include "dynamicrouting/parse.h"

#include <charconv>
#include <utility>

#include "core/lines.h"
#include "core/strings.h"

namespace quenzo::dynamicrouting {

namespace {

using core::TrimSpace;

constexpr std::size_t npos = std::string_view::npos;

// Needs the raw line: on a trimmed one it would be false every time.
bool Indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The n-th field (from 0), or empty; *count (when given) gets the number of
// fields seen, at most n + 1.
std::string_view Field(std::string_view s, std::size_t n, std::size_t* count = nullptr) {
  // For "a  b c", field 1 is "b" with a count of 2, while field 5 is empty with a count of 3. The
  // result is a view into s, valid only as long as the text behind s.
  std::size_t i = 0;
  std::size_t seen = 0;
  while (true) {
    while (i < s.size() && core::IsSpaceASCII(s[i])) {
      ++i;
    }
    if (i == s.size()) {
      break;
    }
    std::size_t start = i;
    while (i < s.size() && !core::IsSpaceASCII(s[i])) {
      ++i;
    }
    if (seen == n) {
      if (count != nullptr) {
        *count = seen + 1;
      }
      return s.substr(start, i - start);
    }
    ++seen;
  }
  if (count != nullptr) {
    *count = seen;
  }
  return {};
}

// At least n fields.
bool HasFields(std::string_view s, std::size_t n) {
  // n must be at least 1, since n - 1 would wrap around at 0. Field stops at the n-th field, so
  // the count reaches n exactly when there are enough.
  std::size_t count = 0;
  Field(s, n - 1, &count);
  return count >= n;
}

// The rest after prefix, trimmed; nullopt when the trimmed line does not
// start with it.
std::optional<std::string_view> After(std::string_view trimmed, std::string_view prefix) {
  // Some callers pass a prefix that ends in a blank, such as "State: ". A trimmed line with no
  // value has lost that blank and does not match, so the field keeps its default.
  if (!trimmed.starts_with(prefix)) {
    return std::nullopt;
  }
  return TrimSpace(trimmed.substr(prefix.size()));
}

// The whole text as a decimal number; 0 when it is not one.
std::int64_t IntegerOf(std::string_view s) {
  std::int64_t v = 0;
  // Strict on both ends: "12ms", " 12" and a number too large for 64 bits all give 0, so a caller
  // cannot tell them from a real 0.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

// Like IntegerOf, but unsigned and 32 bits wide, which is the full range of AS numbers; "-1" gives
// 0.
std::uint32_t ASOf(std::string_view s) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

// The decimal number at the start of s (after blanks); nullopt when none.
std::optional<std::int64_t> LeadingInteger(std::string_view s) {
  s = TrimSpace(s);
  std::int64_t v = 0;
  // Unlike IntegerOf, text after the digits is allowed: "40 s" gives 40. A number that overflows
  // gives nullopt, not a clipped value.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr == s.data()) {
    return std::nullopt;
  }
  return v;
}

// Leaves the field alone when the text has no leading number, so the default set when the record
// was opened survives.
void SetLeading(std::int64_t& field, std::string_view text) {
  if (auto v = LeadingInteger(text)) {
    field = *v;
  }
}

// birdc greets with a line that begins with "BIRD"; it would otherwise be read as data.
bool SkippedStart(std::string_view trimmed) { return trimmed.empty() || trimmed.starts_with("BIRD"); }

}  // namespace

// --- show protocols all ------------------------------------------------------

void ProtocolsParser::Line(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (!Indented(line)) {
    if (t.empty()) {
      return;
    }
    // A heading line ends the block before it; a BGP protocol's opens one.
    current_.reset();
    // The blanks on both sides keep a protocol that merely has BGP in its name from opening a
    // block.
    if (line.find(" BGP ") != npos) {
      LivePeer peer;
      std::size_t count = 0;
      // In "bgp_p1 BGP --- up 12:00:01 Established" field 4 is 12:00:01. A shorter heading leaves
      // uptime empty.
      std::string_view since = Field(line, 4, &count);
      if (count >= 5) {
        peer.uptime = std::string(since);
      }
      peers_.push_back(std::move(peer));
      // An index, not a pointer: a later push_back may move the vector's elements.
      current_ = peers_.size() - 1;
    }
    return;
  }
  if (!current_) {
    return;
  }
  LivePeer& p = peers_[*current_];
  if (auto rest = After(t, "BGP state:")) {
    p.state = std::string(*rest);
  } else if (auto addr = After(t, "Neighbor address:")) {
    p.remote_addr = std::string(*addr);
    // Finish goes through index_ alone, so a protocol whose block has no neighbour address line is
    // left out of the result.
    index_[p.remote_addr] = *current_;
  } else if (auto as = After(t, "Neighbor AS:")) {
    p.remote_as = ASOf(*as);
  } else if (auto local = After(t, "Local AS:")) {
    p.local_as = ASOf(*local);
  } else if (t.starts_with("Routes:")) {
    // "Routes: 12 imported, 3 exported, 5 preferred" is cut at the commas into three pieces; the
    // first sets 12 received, the second 3 sent, and the third matches neither test.
    std::string_view counts = t;
    while (true) {
      std::size_t comma = counts.find(',');
      std::string_view piece = TrimSpace(counts.substr(0, comma));
      std::size_t count = 0;
      Field(piece, 1, &count);
      if (piece.find("imported") != npos && count >= 2) {
        std::size_t all = 0;
        Field(piece, 64, &all);
        // Counting from the end steps over the "Routes:" label: "Routes: 12 imported" has 3
        // fields, so field 1 is taken. The test for two fields above keeps all - 2 from wrapping
        // around.
        p.prefixes_received = IntegerOf(Field(piece, all - 2));
      } else if (piece.find("exported") != npos && count >= 2) {
        p.prefixes_sent = IntegerOf(Field(piece, 0));
      }
      if (comma == npos) {
        break;
      }
      counts.remove_prefix(comma + 1);
    }
  }
}

std::map<std::string, LivePeer, std::less<>> ProtocolsParser::Finish() {
  std::map<std::string, LivePeer, std::less<>> out;
  for (const auto& [addr, i] : index_) {
    // Copies the peers, so the parser keeps its state and a second Finish gives the same map.
    out.emplace(addr, peers_[i]);
  }
  return out;
}

// --- show route ... all (BGP) ------------------------------------------------

void BGPRouteParser::Start(std::string_view prefix, std::string_view line) {
  // A new route is the only sign that the one before it is complete, so that one is handed on
  // first.
  if (current_) {
    emit_(std::move(*current_));
  }
  current_.emplace();
  current_->prefix = std::string(prefix);
  // The mark is looked for in this route's own line, so each alternative gets its own answer.
  current_->best = line.find('*') != npos;
  current_->origin = "IGP";
  // For an alternative, Line passes prefix_ itself; the equal data pointer shows that it is stored
  // already.
  if (prefix.data() != prefix_.data()) {
    prefix_ = std::string(prefix);
  }
}

void BGPRouteParser::Line(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (SkippedStart(t) || t.starts_with("Table")) {
    return;
  }
  if (!Indented(line)) {
    // A route begins with its prefix; anything else at the margin (birdc's
    // own complaints, such as a control socket it cannot reach) is no route.
    if (HasFields(t, 2) && Field(t, 0).find('/') != npos) {
      Start(Field(t, 0), line);
    }
    return;
  }
  if (!current_) {
    return;
  }
  // An alternative route of the same prefix: "unicast [bgp_p2 12:00:01] (100) [AS65003i]".
  if (Field(t, 1).starts_with('[')) {
    Start(prefix_, line);
    return;
  }
  BGPRoute& r = *current_;
  // Both this line and "BGP.next_hop:" set next_hop, so whichever comes later in the block stays.
  if (t.starts_with("via ")) {
    std::size_t count = 0;
    std::string_view hop = Field(t, 1, &count);
    if (count >= 2) {
      r.next_hop = std::string(hop);
    }
  } else if (auto path = After(t, "BGP.as_path:")) {
    r.path = std::string(*path);
  } else if (auto origin = After(t, "BGP.origin:")) {
    r.origin = std::string(*origin);
  } else if (auto hop = After(t, "BGP.next_hop:")) {
    r.next_hop = std::string(*hop);
  } else if (auto med = After(t, "BGP.med:")) {
    r.metric = IntegerOf(*med);
  }
}

void BGPRouteParser::Finish() {
  if (current_) {
    emit_(std::move(*current_));
    // Moving from the route does not empty the optional; without the reset a second Finish would
    // emit a hollow route.
    current_.reset();
  }
}

// --- show ospf interface -----------------------------------------------------

void OSPFInterfaceParser::Line(std::string_view line) {
  std::string_view t = TrimSpace(line);
  // A line that ends in a colon is a heading with the protocol's name, not a property.
  if (SkippedStart(t) || t.ends_with(':')) {
    return;
  }
  if (auto rest = After(t, "Interface ")) {
    if (current_) {
      done_.push_back(std::move(*current_));
    }
    // These values stand for whatever the block leaves out or gives in a form that cannot be read.
    OSPFInterfaceLive i{.flags = "D", .area = "Default", .state = "waiting", .cost = 1, .priority = 128};
    std::size_t blank = rest->find(' ');
    // With no blank after the name, blank is npos and substr takes the whole rest; the address
    // then stays empty.
    i.interface = std::string(rest->substr(0, blank));
    if (blank != npos) {
      i.address = std::string(TrimSpace(rest->substr(blank + 1), "()"));
    }
    current_ = std::move(i);
    return;
  }
  if (!current_) {
    return;
  }
  if (auto area = After(t, "Area: ")) {
    if (!area->empty()) {
      current_->area = std::string(Field(*area, 0));
    }
  } else if (auto state = After(t, "State: ")) {
    current_->state = core::ToLowerASCII(*state);
  } else if (auto prio = After(t, "Priority: ")) {
    SetLeading(current_->priority, *prio);
  } else if (auto cost = After(t, "Cost: ")) {
    SetLeading(current_->cost, *cost);
  }
}

std::vector<OSPFInterfaceLive> OSPFInterfaceParser::Finish() {
  if (current_) {
    done_.push_back(std::move(*current_));
    current_.reset();
  }
  // Moves the list out, so Finish is meant to be called once, after the last line.
  return std::move(done_);
}

// --- show ospf neighbors -----------------------------------------------------

void OSPFNeighborParser::Line(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (SkippedStart(t) || t.starts_with("Router ID") || t.ends_with(':')) {
    return;
  }
  std::size_t count = 0;
  // Asks for the sixth field only to count: five are required, and the sixth, the address, may be
  // missing.
  Field(t, 5, &count);
  if (count < 5) {
    return;
  }
  // The flags, instance, area and state_changes set here are fixed values, not read from the row.
  OSPFNeighbor n{.flags = "D", .instance = "Default", .area = "Default", .state_changes = 6};
  n.neighbor_id = std::string(Field(t, 0));
  n.priority = LeadingInteger(Field(t, 1)).value_or(0);
  std::string_view state = Field(t, 2);
  // "Full/DR" gives "Full"; without a slash, find returns npos and the whole field is kept.
  n.state = std::string(state.substr(0, state.find('/')));
  n.dead_timer = std::string(Field(t, 3));
  n.interface = std::string(Field(t, 4));
  n.address = count >= 6 ? std::string(Field(t, 5)) : n.neighbor_id;
  done_.push_back(std::move(n));
}

// --- show ospf lsadb ---------------------------------------------------------

void OSPFLSAParser::Line(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (SkippedStart(t)) {
    return;
  }
  if (auto area = After(t, "Area ")) {
    // Holds for every row up to the next "Area" or "Global" line, so a row's area depends on the
    // lines before it.
    area_ = std::string(*area);
    return;
  }
  if (core::EqualFoldASCII(t, "Global")) {
    area_ = "Default";
    return;
  }
  if (t.starts_with("Type") || t.starts_with("ospf_")) {
    return;
  }
  std::size_t count = 0;
  Field(t, 4, &count);
  if (count < 5) {
    return;
  }
  std::string_view code = Field(t, 0);
  // The code is compared as text with its leading zeros. One that is not listed, such as "0007",
  // is passed on unchanged as the type.
  std::string type = code == "0001"   ? "router"
                     : code == "0002" ? "network"
                     : code == "0003" ? "summary-net"
                     : code == "0004" ? "summary-asbr"
                     : code == "0005" ? "as-external"
                                      : std::string(code);
  OSPFLSA lsa{.instance = "Default", .area = area_, .type = std::move(type)};
  lsa.id = std::string(Field(t, 1));
  lsa.originator = std::string(Field(t, 2));
  lsa.sequence = std::string(Field(t, 3));
  lsa.age = LeadingInteger(Field(t, 4)).value_or(0);
  // Compared as text, so local_ must be written the way birdc prints router ids.
  lsa.flags = lsa.originator == local_ ? "SD" : "D";
  done_.push_back(std::move(lsa));
}

// --- show route ... all (OSPF) -----------------------------------------------

void OSPFRouteParser::Line(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (SkippedStart(t) || t.starts_with("Table")) {
    return;
  }
  if (!Indented(line)) {
    if (!HasFields(t, 2)) {
      return;
    }
    if (current_) {
      done_.push_back(std::move(*current_));
    }
    // The route type and cost 10 stay when the output gives no "Type:" line or no metric.
    OSPFRoute r{.route_type = "Intra-Area", .cost = 10};
    std::string_view first = Field(t, 0);
    r.prefix = std::string(first);
    // The metric of "(preference/metric)".
    std::string_view rest = t.substr(static_cast<std::size_t>(first.data() - t.data()) + first.size());
    // The search starts after the first field, as the slash inside the prefix would be found
    // first. In "(150/20)" the text between the slash and the closing bracket is 20, which becomes
    // the cost.
    std::size_t slash = rest.find('/');
    if (slash != npos) {
      std::size_t close = rest.find(')', slash + 1);
      if (close != npos) {
        r.cost = IntegerOf(rest.substr(slash + 1, close - slash - 1));
      }
    }
    current_ = std::move(r);
    return;
  }
  if (!current_) {
    return;
  }
  if (t.starts_with("via ")) {
    std::size_t count = 0;
    // "via", the hop, "on" and the interface make four fields. A line without the "on" part still
    // sets the next hop, and with several "via" lines the last one stays.
    Field(t, 3, &count);
    if (count >= 2) {
      current_->next_hop = std::string(Field(t, 1));
    }
    if (count >= 4 && Field(t, 2) == "on") {
      current_->interface = std::string(Field(t, 3));
    }
  } else if (auto type = After(t, "Type:")) {
    current_->route_type = std::string(*type);
  }
}

std::vector<OSPFRoute> OSPFRouteParser::Finish() {
  // The last route has no following line to close it and would be lost without this step.
  if (current_) {
    done_.push_back(std::move(*current_));
    current_.reset();
  }
  return std::move(done_);
}

bool StatusSaysRunning(std::string_view output) { return output.find("Daemon is up and running") != npos; }

bool ProtocolsShowOSPFUp(std::string_view output) { return output.find("OSPF") != npos && output.find("up") != npos; }

}  // namespace quenzo::dynamicrouting
