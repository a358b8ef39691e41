/*
 * Wraps StripANSI so that tests can compare shell output as plain text.
 */
#include "test_util.h"

#include "cli/output.h"

namespace quenzo::cli::testing {

std::string Plain(std::string_view text) { return StripANSI(text); }

}  // namespace quenzo::cli::testing
