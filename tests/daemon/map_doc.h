// Reading the lists of docs/MAP.md, for the tests that hold them to what
// they describe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenzo::testutil {

// The words in backticks on the line of docs/MAP.md that starts with label
// ("Build order:"), in their order; empty when no line starts so.
std::vector<std::string> MapLineWords(std::string_view label);

// The names of the "- `name`: ..." lines of docs/MAP.md from the heading
// line ("## Rooms") to the next heading of its level, in their order.
std::vector<std::string> MapListNames(std::string_view heading);

}  // namespace quenzo::testutil
