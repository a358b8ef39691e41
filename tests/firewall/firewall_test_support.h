// Helpers the firewall area's unit tests share. The test programs are built a
// few sources at a time as one file, so a helper every source defined for
// itself would clash there; each lives here once instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "host/settings_file.h"
#include "testing/wait.h"

namespace quenzo::firewall::test_support {

// A file's text, or "<missing>" when it cannot be read, so a comparison
// shows what was there rather than failing on the read.
inline std::string Slurp(const std::filesystem::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

}  // namespace quenzo::firewall::test_support
