/*
 * Turns text into checked values: comma-separated VLAN lists, the lines of a forwarding table
 * listing, and hardware addresses. VLAN text is cut at commas and each piece is classified once,
 * so expanding a list and checking it agree on what counts as a number or a range. Expansion
 * clamps to the valid ids and drops the rest without complaint, while the check reports the first
 * id out of bounds, so a caller that wants an error must run the check as well. The functions
 * share no state and can be called in any order.
 */
#include "bridge/parse.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/format.h"
#include "core/strings.h"

namespace quenzo::bridge {
namespace {

// A whole decimal number with an optional sign and nothing else.
std::optional<std::int64_t> WholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  // Parsed unsigned so that a second sign fails (from_chars takes no minus here) and the magnitude
  // of the smallest int64 still fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, 10);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) {
      return std::nullopt;
    }
    // The smallest int64 has no positive counterpart, so it is returned directly instead of being
    // negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

// A decimal floating-point number (also "inf" and "nan") with an optional sign.
std::optional<double> FloatNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars would itself accept a minus for a double, so "+-5" has to be refused here.
  if (s.empty() || s[0] == '+' || s[0] == '-') {
    return std::nullopt;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // A number too large or too small for a double still counts as a number.
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

// One comma-separated piece: a range A-B, or a single number, or nothing.
struct Piece {
  // A single number has first equal to last, and a range has first <= last, so both can be handled
  // as one interval; with kNone the bounds mean nothing.
  enum class Kind { kNone, kRange, kSingle } kind = Kind::kNone;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

Piece ReadPiece(std::string_view piece) {
  if (piece.find('-') != std::string_view::npos) {
    std::size_t dash = piece.find('-');
    std::string_view a = piece.substr(0, dash);
    std::string_view b = piece.substr(dash + 1);
    // A piece that is no proper range falls through to the single-number test: "-5" becomes the
    // single number -5, while "20-10" and "1-2-3" end as kNone.
    if (b.find('-') == std::string_view::npos) {
      auto x = WholeNumber(core::TrimSpace(a));
      auto y = WholeNumber(core::TrimSpace(b));
      if (x && y && *y >= *x) {
        return Piece{Piece::Kind::kRange, *x, *y};
      }
    }
  }
  if (auto n = WholeNumber(piece)) {
    return Piece{Piece::Kind::kSingle, *n, *n};
  }
  return Piece{};
}

// Calls fn at least once: an empty string gives one empty piece, and "1,,3" gives three with an
// empty one in the middle.
template <class Fn>
void ForEachPiece(std::string_view s, Fn&& fn) {
  while (true) {
    std::size_t comma = s.find(',');
    fn(core::TrimSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) {
      break;
    }
    s.remove_prefix(comma + 1);
  }
}

bool HexByte(std::string_view two, std::uint8_t& out) {
  if (two.size() != 2) {
    return false;
  }
  const int hi = core::HexDigitValue(two[0]);
  const int lo = core::HexDigitValue(two[1]);
  if (hi < 0 || lo < 0) {
    return false;
  }
  out = static_cast<std::uint8_t>(hi << 4 | lo);
  return true;
}

}  // namespace

std::vector<int> ParseVLANRange(std::string_view s) {
  std::vector<int> ids;
  ForEachPiece(s, [&](std::string_view text) {
    Piece p = ReadPiece(text);
    if (p.kind == Piece::Kind::kNone) {
      return;
    }
    // Clamping before the loop bounds the work however wide the range is: "4090-5000" yields 4090
    // to 4094, and "5000" yields nothing because lo ends above hi.
    std::int64_t lo = std::max<std::int64_t>(p.first, kMinVLANID);
    std::int64_t hi = std::min<std::int64_t>(p.last, kMaxVLANID);
    for (std::int64_t id = lo; id <= hi; ++id) {
      ids.push_back(static_cast<int>(id));
    }
  });
  return ids;
}

std::string VLANRun::Text() const {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// Joins only neighbours in input order, without sorting or removing duplicates: "1-3,4,10" gives
// 1-4 and 10, but "5,3,4" gives 5 and 3-4.
std::vector<VLANRun> ParseVLANRuns(std::string_view s) {
  std::vector<VLANRun> runs;
  for (int id : ParseVLANRange(s)) {
    if (!runs.empty() && id == runs.back().last + 1) {
      runs.back().last = id;
    } else {
      runs.push_back({.first = id, .last = id});
    }
  }
  return runs;
}

core::Result<void> CheckVLANIDs(std::string_view s) {
  std::optional<core::Error> err;
  ForEachPiece(s, [&](std::string_view text) {
    // ForEachPiece cannot be stopped early, so later pieces are skipped to keep the first error.
    if (err) {
      return;
    }
    Piece p = ReadPiece(text);
    // Unreadable pieces pass, matching ParseVLANRange, which ignores them.
    if (p.kind == Piece::Kind::kNone) {
      return;
    }
    for (std::int64_t n : {p.first, p.last}) {
      if (n < kMinVLANID || n > kMaxVLANID) {
        err = core::Invalid("vlan_ids: invalid VLAN id %q: must be 1-4094", text);
        return;
      }
    }
  });
  if (err) {
    return core::Fail(*err);
  }
  return {};
}

// Reads the first word as the address and the rest as keywords, some of which consume the next
// word. Thus "vlan 10" cannot have its 10 taken for an age, and a device named like a keyword is
// not mistaken for one. Unknown words are skipped.
std::optional<BridgeHost> ParseHostLine(std::string_view line) {
  std::vector<std::string_view> words;
  std::string_view rest = line;
  while (true) {
    std::size_t b = rest.find_first_not_of(core::kASCIISpace);
    if (b == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(b);
    std::size_t e = rest.find_first_of(core::kASCIISpace);
    words.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(e);
  }
  if (words.size() < 3) {
    return std::nullopt;
  }
  BridgeHost h;
  h.mac = std::string(words[0]);
  std::string_view device;
  std::string_view master;
  bool has_master = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    bool has_next = i + 1 < words.size();
    if (w == "dev") {
      if (has_next) {
        device = words[++i];
      }
    } else if (w == "self") {
      h.local = true;
    } else if (w == "vlan") {
      if (has_next) {
        auto n = WholeNumber(words[++i]);
        h.vlan_id = n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()
                        ? static_cast<int>(*n)
                        : 0;
      }
    } else if (w == "master") {
      if (has_next) {
        master = words[++i];
        has_master = true;
      }
    } else if (w == "static") {
      h.is_static = true;
    } else if (w == "permanent") {
      h.local = true;
      h.is_static = true;
    } else if (auto age = FloatNumber(w)) {
      h.age = *age;
    }
  }
  h.interface = std::string(device);
  if (has_master) {
    h.bridge = std::string(master);
  } else if (device.starts_with("br")) {
    h.bridge = std::string(device);
  }
  // Local wins over static, so a "permanent" entry, which sets both, shows L.
  h.flags.assign(1, h.local ? 'L' : (h.is_static ? 'S' : 'D'));
  return h;
}

std::vector<BridgeHost> ParseHosts(std::string_view output) {
  std::vector<BridgeHost> hosts;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    // Blank and short lines yield no entry and are dropped; a last line without a newline is still
    // read.
    if (auto h = ParseHostLine(output.substr(0, nl))) {
      hosts.push_back(std::move(*h));
    }
    if (nl == std::string_view::npos) {
      break;
    }
    output.remove_prefix(nl + 1);
  }
  return hosts;
}

std::optional<std::vector<std::uint8_t>> ParseMAC(std::string_view text) {
  auto valid_length = [](std::size_t n) { return n == 6 || n == 8 || n == 20; };
  std::vector<std::uint8_t> out;
  // The size test comes first so that text[4] is in bounds.
  if (text.size() >= 14 && text[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((text.size() + 1) % 5 != 0) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); i += 5) {
      // The last group has no separator after it, so it is exempt: in "0011.2233.4455" the dots
      // are checked at 4 and 9 only.
      if (i + 4 < text.size() && text[i + 4] != '.') {
        return std::nullopt;
      }
      std::uint8_t a = 0;
      std::uint8_t b = 0;
      if (!HexByte(text.substr(i, 2), a) || !HexByte(text.substr(i + 2, 2), b)) {
        return std::nullopt;
      }
      out.push_back(a);
      out.push_back(b);
    }
  } else if (text.size() >= 17 && (text[2] == ':' || text[2] == '-')) {
    // The first separator fixes the one expected throughout, so mixing ':' and '-' is refused.
    char sep = text[2];
    if ((text.size() + 1) % 3 != 0) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); i += 3) {
      if (i + 2 < text.size() && text[i + 2] != sep) {
        return std::nullopt;
      }
      std::uint8_t v = 0;
      if (!HexByte(text.substr(i, 2), v)) {
        return std::nullopt;
      }
      out.push_back(v);
    }
  } else {
    return std::nullopt;
  }
  // The shape alone admits other lengths, such as seven colon-separated bytes; only 6, 8 or 20
  // bytes are accepted.
  if (!valid_length(out.size())) {
    return std::nullopt;
  }
  return out;
}

}  // namespace quenzo::bridge
