// Helpers the dynamic routing area's unit tests share. The test programs are
// built a few sources at a time as one file, so a helper every source defined
// for itself would clash there; each lives here once instead.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/validate.h"
#include "host/settings_file.h"

namespace quenzo::dynamicrouting::test_support {

// A file's text, or "<missing>" when it cannot be read, so a comparison
// shows what was there rather than failing on the read.
inline std::string Slurp(const std::filesystem::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// A file's permission bits, 0 when it is not there.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What the routing daemon once answered, as recorded under testdata/
// (QUENZO_DYNROUTING_TESTDATA, set by the test program).
inline std::string Recorded(const std::string& name) {
  std::ifstream in(std::filesystem::path(QUENZO_DYNROUTING_TESTDATA) / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The router's own addresses in tests, in place of the host's: the derived
// router id is the lowest IPv4 one that is no loopback, kRouterIDOfAddresses.
inline constexpr const char* kRouterIDOfAddresses = "10.1.0.7";
inline std::vector<core::IPAddress> RouterAddresses() {
  return {*core::ParseIP("192.0.2.20"), *core::ParseIP("10.1.0.7"), *core::ParseIP("127.0.0.1"),
          *core::ParseIP("169.254.3.3"), *core::ParseIP("2001:db8::1")};
}

}  // namespace quenzo::dynamicrouting::test_support
