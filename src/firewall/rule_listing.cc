#include "firewall/rule_listing.h"

#include <charconv>

#include "core/format.h"
#include "core/json.h"
#include "firewall/forms.h"

namespace quenzo::firewall {

namespace {

// The counters are two members next to each other, written as plain
// unsigned numbers. Inside a JSON string a quote is always escaped, so the
// marker only matches the member itself.
constexpr std::string_view kPackets = ",\"packets\":";
constexpr std::string_view kBytes = ",\"bytes\":";

void AppendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v);
  out.append(digits, end);
}

// Reads the number at `at` and checks it is `want`; the position after it,
// or npos.
std::size_t SkipNumber(std::string_view s, std::size_t at, std::uint64_t want) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), v);
  if (ec != std::errc() || v != want) {
    return std::string_view::npos;
  }
  return static_cast<std::size_t>(end - s.data());
}

}  // namespace

template <class Rule>
bool EncodedRules::Build(const std::vector<Rule>& rules, const ByID& notes, const ByID& host) {
  Clear();
  pieces_.reserve(rules.size());
  for (const Rule& r : rules) {
    std::string json = core::json::EncodeBody(r);
    if (!json.empty() && json.back() == '\n') {
      json.pop_back();
    }
    const std::size_t mark = json.find(kPackets);
    if (mark == std::string::npos) {
      Clear();
      return false;
    }
    const std::size_t packets_at = mark + kPackets.size();
    std::size_t after = SkipNumber(json, packets_at, r.packets);
    if (after == std::string::npos || std::string_view(json).substr(after, kBytes.size()) != kBytes) {
      Clear();
      return false;
    }
    after = SkipNumber(json, after + kBytes.size(), r.bytes);
    if (after == std::string::npos) {
      Clear();
      return false;
    }
    Piece p{.id = r.id, .head = json.substr(0, packets_at), .tail = json.substr(after), .stored = {r.packets, r.bytes}};
    // A stored rule the host does not have says why, so the table never
    // shows a rule as working that is not.
    std::string why;
    if (auto c = CheckRule(r); !c) {
      why = c.error().Message();
    } else if (auto it = notes.find(r.id); it != notes.end() && !r.disabled) {
      why = it->second;
    }
    auto member = [&](std::string_view key, const std::string& value) {
      if (!p.tail.empty() && p.tail.back() == '}') {
        p.tail.pop_back();
        p.tail += core::Sprintf(",\"%s\":", key) + core::json::EncodeBody(value);
        p.tail.back() = '}';
      }
    };
    if (!why.empty()) {
      member("not_applied", why);
    } else if (auto it = host.find(r.id); it != host.end() && !r.disabled) {
      member("host", it->second);
    }
    bytes_ += p.head.size() + p.tail.size();
    pieces_.push_back(std::move(p));
  }
  built_ = true;
  return true;
}

template bool EncodedRules::Build(const std::vector<FilterRule>&, const ByID&, const ByID&);
template bool EncodedRules::Build(const std::vector<NATRule>&, const ByID&, const ByID&);
template bool EncodedRules::Build(const std::vector<MangleRule>&, const ByID&, const ByID&);

void EncodedRules::Clear() {
  pieces_.clear();
  bytes_ = 0;
  built_ = false;
}

std::string EncodedRules::Body(const CounterTable* live) const {
  std::string out;
  out.reserve(bytes_ + pieces_.size() * (kBytes.size() + 24) + 3);
  out += '[';
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    RuleCounters c = p.stored;
    if (live != nullptr) {
      if (auto it = live->find(p.id); it != live->end()) {
        c = it->second;
      }
    }
    if (i > 0) {
      out += ',';
    }
    out += p.head;
    AppendNumber(out, c.packets);
    out += kBytes;
    AppendNumber(out, c.bytes);
    out += p.tail;
  }
  out += "]\n";
  return out;
}

}  // namespace quenzo::firewall
