#include "web/page_scripts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "core/lines.h"

namespace quenzo::web {
namespace {

constexpr std::string_view kMarker = "<!-- scripts -->";
constexpr std::string_view kLoadAfter = "// load-after:";

// The names after "load-after:" in the script's leading comment, or nothing
// when the comment has no such line.
std::optional<std::vector<std::string>> LoadAfter(std::string_view body) {
  std::optional<std::vector<std::string>> found;
  bool leading = true;
  core::ForEachLine(body, [&](std::string_view line) {
    // Only the leading comment declares; the code below it is not read.
    leading = leading && !found && line.starts_with("//");
    if (!leading || !line.starts_with(kLoadAfter)) {
      return;
    }
    std::vector<std::string> names;
    for (std::string_view word : core::SplitFields(line.substr(kLoadAfter.size()))) {
      if (word != "none") {
        names.emplace_back(word);
      }
    }
    found = std::move(names);
  });
  return found;
}

// FNV-1a: a short fingerprint of the bytes for the tag's ?v=.
std::uint32_t Fingerprint(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h = (h ^ c) * 16777619u;
  }
  return h;
}

}  // namespace

std::expected<std::string, std::string> WithScriptTags(std::string_view page, const std::vector<PageScript>& scripts) {
  const std::size_t at = page.find(kMarker);
  if (at == std::string_view::npos) {
    return std::unexpected(fmt::format("the page has no {} line", kMarker));
  }
  if (page.find(kMarker, at + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("the page has two {} lines", kMarker));
  }

  // name -> (prerequisites, body); scripts the page loads itself stay out.
  std::map<std::string, std::pair<std::vector<std::string>, std::string_view>> wanted;
  for (const auto& s : scripts) {
    if (page.find(fmt::format("src=\"{}", s.name)) != std::string_view::npos) {
      continue;
    }
    auto after = LoadAfter(s.body);
    if (!after) {
      return std::unexpected(fmt::format("{} has no \"{}\" line in its leading comment", s.name, kLoadAfter));
    }
    wanted[s.name] = {std::move(*after), s.body};
  }
  for (const auto& [name, entry] : wanted) {
    for (const auto& need : entry.first) {
      if (!wanted.contains(need)) {
        return std::unexpected(fmt::format("{} loads after {}, which is no script of the page", name, need));
      }
    }
  }

  // Each round takes, by name, the first script whose prerequisites are all
  // placed; a round that finds none means a cycle.
  std::vector<std::string> order;
  std::set<std::string> placed;
  while (order.size() < wanted.size()) {
    auto next = std::find_if(wanted.begin(), wanted.end(), [&](const auto& kv) {
      return !placed.contains(kv.first) && std::all_of(kv.second.first.begin(), kv.second.first.end(),
                                                       [&](const auto& n) { return placed.contains(n); });
    });
    if (next == wanted.end()) {
      std::string left;
      for (const auto& [name, entry] : wanted) {
        if (!placed.contains(name)) {
          left += (left.empty() ? "" : ", ") + name;
        }
      }
      return std::unexpected(fmt::format("the load-after lines of {} form a cycle", left));
    }
    placed.insert(next->first);
    order.push_back(next->first);
  }

  // The tags take the marker line's indentation.
  std::size_t line_start = page.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  const std::string_view indent = page.substr(line_start, at - line_start);
  std::string tags;
  for (std::size_t i = 0; i < order.size(); ++i) {
    tags += fmt::format("{}<script src=\"{}?v={:08x}\"></script>", i == 0 ? "" : fmt::format("\n{}", indent), order[i],
                        Fingerprint(wanted[order[i]].second));
  }
  std::string out(page.substr(0, at));
  out += tags;
  out += page.substr(at + kMarker.size());
  return out;
}

}  // namespace quenzo::web
