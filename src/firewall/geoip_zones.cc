/*
 * Turns zone text into checked IPv4 networks, and those into the input of one `ipset restore`.
 * ParseZone refuses the whole text at the first bad line, while CountLines and UsableLines share
 * its line walk and trimming but do not parse, so they also take lines that ParseZone would
 * refuse.
 */
#include "firewall/geoip_zones.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "host/settings_file.h"

namespace quenzo::firewall {

namespace {

// A decimal number of 1 to 3 digits without a leading zero, at most max.
bool Decimal(std::string_view s, int max, int& out) {
  // Three digits at most keep n at 999 or below, so it cannot overflow; "0" passes, "01" does not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) {
    return false;
  }
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + (c - '0');
  }
  if (n > max) {
    return false;
  }
  out = n;
  return true;
}

// Calls line(number, text) for every line of text (without its line feed)
// until it returns false; false when a line is longer than kMaxZoneLine.
template <class F>
bool ForEachZoneLine(std::string_view text, F&& line) {
  int number = 0;
  bool stopped = false;
  bool whole = true;
  // The walk goes on after a stop, with the remaining lines skipped. Blank and comment lines are
  // numbered too, so an error names the line's place in the text.
  core::ForEachLine(text, [&](std::string_view l) {
    if (stopped) {
      return;
    }
    if (l.size() > kMaxZoneLine) {
      whole = false;
      stopped = true;
    } else if (!line(++number, l)) {
      stopped = true;
    }
  });
  return whole;
}

// Blank and comment lines both come out empty, so callers need one test; the result is a view into
// the caller's text.
std::string_view Usable(std::string_view line) {
  std::string_view t = core::TrimSpace(line);
  return t.starts_with('#') ? std::string_view() : t;
}

}  // namespace

std::optional<std::string> ParseZoneNetwork(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  int prefix = 0;
  // Decimal accepts 0, hence the separate lower bound. A second slash fails here as a non-digit.
  if (!Decimal(text.substr(slash + 1), 32, prefix) || prefix < 1) {
    return std::nullopt;
  }
  int octets[4] = {};
  std::string_view rest = text.substr(0, slash);
  for (int i = 0; i < 4; ++i) {
    // The last octet takes all that is left: "1.2.3.4.5" ends with "4.5", which Decimal refuses,
    // and "1.2.3" finds no third dot.
    std::size_t dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !Decimal(rest.substr(0, dot), 255, octets[i])) {
      return std::nullopt;
    }
    rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  // Built by hand: a full zone holds a quarter of a million of these.
  char buf[20];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    p = std::to_chars(p, buf + sizeof buf, octets[i]).ptr;
    *p++ = i < 3 ? '.' : '/';
  }
  p = std::to_chars(p, buf + sizeof buf, prefix).ptr;
  return std::string(buf, p);
}

core::Result<std::vector<std::string>> ParseZone(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size() / 16);
  std::optional<core::Error> bad;
  bool whole = ForEachZoneLine(text, [&](int number, std::string_view line) {
    std::string_view u = Usable(line);
    if (u.empty()) {
      return true;
    }
    auto net = ParseZoneNetwork(u);
    if (!net) {
      // Only the start of the line: a page of HTML can be one long line.
      std::string shown(u.substr(0, 64));
      bad = core::Invalid("line %d: %q is not an IPv4 network", number, shown);
      return false;
    }
    out.push_back(std::move(*net));
    return true;
  });
  if (bad) {
    return core::Fail(std::move(*bad));
  }
  if (!whole) {
    return core::Fail(core::Invalid("a line is longer than %d bytes", kMaxZoneLine));
  }
  // Comments and blank lines alone are an error, so an empty body never counts as a zone.
  if (out.empty()) {
    return core::Fail(core::Invalid("no networks"));
  }
  return out;
}

ZoneLineCount CountLines(const std::filesystem::path& path) {
  ZoneLineCount out;
  auto text = host::ReadFile(path);
  if (!text) {
    out.error = std::move(text).error();
    return out;
  }
  if (!text->has_value()) {
    out.error = core::SystemError(core::Sprintf("open %s", path.native()), ENOENT);
    return out;
  }
  bool whole = ForEachZoneLine(**text, [&](int, std::string_view line) {
    if (!Usable(line).empty()) {
      ++out.count;
    }
    return true;
  });
  if (!whole) {
    out.error = core::Errorf("read %s: a line is longer than %d bytes", path.native(), kMaxZoneLine);
  }
  return out;
}

std::vector<std::string> UsableLines(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  // The callback tests the limit after appending, so a limit of 0 would otherwise yield one line.
  if (limit == 0) {
    return out;
  }
  ForEachZoneLine(text, [&](int, std::string_view line) {
    if (std::string_view u = Usable(line); !u.empty()) {
      out.emplace_back(u);
    }
    return out.size() < limit;
  });
  return out;
}

std::string GeoSetPayload(std::string_view set, std::string_view temp, const std::vector<std::string>& networks) {
  // Room for the networks from the start spares the set its growing steps.
  const std::size_t hashsize = std::max<std::size_t>(1024, std::bit_ceil(networks.size() / 4));
  std::string out;
  out.reserve(128 + networks.size() * (temp.size() + 30));
  // 20000 networks give 20000 / 4 = 5000, rounded up to 8192; up to 4099 networks stay at 1024.
  out +=
      core::Sprintf("create %s hash:net family inet hashsize %d maxelem %d -exist\n", temp, hashsize, kGeoSetMaxElem);
  // The create line tolerates a twin left by an earlier load, so its old networks must go before
  // the swap.
  out += core::Sprintf("flush %s\n", temp);
  for (const auto& n : networks) {
    out += "add ";
    out += temp;
    out += ' ';
    out += n;
    out += " -exist\n";
  }
  out += core::Sprintf("swap %s %s\n", temp, set);
  // After the swap the twin's name holds the previous content, which goes here.
  out += core::Sprintf("destroy %s\n", temp);
  return out;
}

int SwapLine(std::size_t networks) { return static_cast<int>(networks) + 3; }

}  // namespace quenzo::firewall
