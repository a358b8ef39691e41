// The lines a line editor keeps for recall: what the tests read to see that a
// line (a password, a login name) was never kept.
#pragma once

#include <string>
#include <vector>

#include "cli/line_editor.h"

namespace quenzo::cli {

struct LineEditorTestAccess {
  // The lines kept for recall, oldest first.
  static const std::vector<std::string>& History(const LineEditor& e) { return e.history_; }
};

}  // namespace quenzo::cli
