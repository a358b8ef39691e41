/*
 * Reads docs/MAP.md from the source tree afresh on each call and picks names out by plain prefix
 * and backtick matching. A map that cannot be opened gives no lines, so both lookups then return
 * an empty list instead of an error.
 */
#include "daemon/map_doc.h"

#include <fstream>

namespace quenzo::testutil {
namespace {

std::vector<std::string> MapLines() {
  std::ifstream in(QUENZO_SOURCE_DIR "/docs/MAP.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The texts between pairs of backticks, from the start of text.
std::vector<std::string> Backticked(std::string_view text) {
  std::vector<std::string> words;
  // The search resumes past the closing backtick, so "`a`, `b`" gives a and b, not the comma
  // between them. A last backtick without a partner is dropped.
  for (std::size_t open = text.find('`'); open != std::string_view::npos; open = text.find('`', open)) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    words.emplace_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return words;
}

}  // namespace

std::vector<std::string> MapLineWords(std::string_view label) {
  for (const std::string& line : MapLines()) {
    if (std::string_view(line).starts_with(label)) {
      return Backticked(std::string_view(line).substr(label.size()));
    }
  }
  return {};
}

std::vector<std::string> MapListNames(std::string_view heading) {
  // "### Sub" does not start with "## ", so deeper headings stay inside the list. A heading
  // without a space would give an empty level, which the very next line would match.
  const std::string_view level = heading.substr(0, heading.find(' ') + 1);  // "## "
  std::vector<std::string> names;
  bool inside = false;
  for (const std::string& line : MapLines()) {
    const std::string_view text = line;
    if (inside && text.starts_with(level)) {
      break;
    }
    if (text == heading) {
      inside = true;
    } else if (inside && text.starts_with("- `")) {
      // In "- `api`: x" the name starts at 3 and the closing backtick is at 6, so 3 characters are
      // taken. Without a closing backtick the rest of the line is the name.
      names.emplace_back(text.substr(3, text.find('`', 3) - 3));
    }
  }
  return names;
}

}  // namespace quenzo::testutil
