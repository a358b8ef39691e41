// Runs the identity manager inside a lab sandbox, the way the daemon does
// (the real runner, /etc/hostname, /etc/timezone, /usr/share/zoneinfo), one
// operation per run, and prints its answer as JSON:
//
//   identity_lab_tool get
//   identity_lab_tool save [--hostname NAME] [--timezone ZONE]
//
// {"hostname": ..., "timezone": ...}, or {"error": "..."} with exit status 1.
// It changes the host name and the time zone, so it refuses to run anywhere
// but in a lab sandbox: the sandbox's marker must exist and name the UTS
// namespace this process is in.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "system/identity.h"

namespace {

using quenzo::core::json::Value;

int Print(const Value& v, int status = 0) {
  std::fputs(quenzo::core::json::DumpBody(v).c_str(), stdout);
  return status;
}

// The sandbox's marker, in a /run only the sandbox sees, names the inode of
// its UTS namespace; this process must be in that namespace.
bool InsideASandbox() {
  std::ifstream marker("/run/quenzo-lab-sandbox");
  struct stat self {};
  if (!marker || ::stat("/proc/self/ns/uts", &self) != 0) {
    return false;
  }
  for (std::string line; std::getline(marker, line);) {
    if (line.starts_with("uts=")) {
      return line.substr(4) == std::to_string(self.st_ino);
    }
  }
  return false;
}

int Usage() {
  std::fputs("usage: identity_lab_tool get | save [--hostname NAME] [--timezone ZONE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!InsideASandbox()) {
    std::fputs("identity_lab_tool: refusing to run outside a lab sandbox\n", stderr);
    return 97;
  }
  if (argc < 2) {
    return Usage();
  }
  const std::string_view op = argv[1];
  quenzo::system::IdentityManager m;
  if (op == "get") {
    return Print(quenzo::core::json::ToValue(m.GetSettings()));
  }
  if (op != "save") {
    return Usage();
  }
  quenzo::system::SystemSettings request;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--hostname") {
      request.hostname = argv[i + 1];
    } else if (key == "--timezone") {
      request.timezone = argv[i + 1];
    } else {
      return Usage();
    }
  }
  auto saved = m.Save(request);
  if (!saved) {
    return Print(Value{{"error", saved.error().Message()}}, 1);
  }
  return Print(quenzo::core::json::ToValue(*saved));
}
