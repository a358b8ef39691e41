// Helpers the host lab tests share.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lab/lab.h"

namespace quenzo::host::lab_support {

// Runs a command in the sandbox as the test's own setup step: the case stops
// there if it fails, with what it printed.
inline void Sh(const lab::Sandbox& sb, const std::vector<std::string>& argv) {
  auto r = sb.Exec(argv);
  ASSERT_TRUE(r.Ok()) << r.Describe();
}

}  // namespace quenzo::host::lab_support
