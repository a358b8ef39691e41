// The page's script tags, written at build time from the scripts themselves.
//
// Each script of the web interface names the scripts whose top-level
// declarations it uses while it loads, in a line of its leading comment:
//
//   // load-after: widgets.js vpn.js
//
// ("none" for the first one). The embed step puts a tag for every such
// script where the page holds its "<!-- scripts -->" line, each after the
// scripts it names (ties by name, so the order is the same on every build),
// so a new screen file adds its own line and touches no list. A script the
// page already loads with a tag of its own (the style engine in the head)
// is left out. Each tag's ?v= is a hash of the script's bytes, so a
// browser never keeps an old copy of a changed script.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quenzo::web {

struct PageScript {
  std::string name;  // "app.js": the path under the static folder
  std::string body;  // its bytes
};

// The page with its scripts line replaced by the tags, or why it cannot be
// written: a script without a load-after line, a name that is no script, a
// cycle, or a page without (or with two) scripts lines.
std::expected<std::string, std::string> WithScriptTags(std::string_view page, const std::vector<PageScript>& scripts);

}  // namespace quenzo::web
