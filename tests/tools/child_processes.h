// The child processes of a daemon, read from /proc (the lab has no PID
// namespace): for tests that check a program it started has gone.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quenzo::tools::testing {

inline std::string ProcFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The living (not zombie) children of parent whose command name is comm
// and, when given, whose arguments hold arg.
inline std::vector<pid_t> Children(pid_t parent, const std::string& comm, const std::string& arg = {}) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) {
    return out;
  }
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) {
      continue;
    }
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string text = ProcFile(dir + "/stat");
    // "PID (comm) STATE PPID ..."
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z' || text.substr(open + 1, close - open - 1) != comm) {
      continue;
    }
    if (!arg.empty()) {
      std::string cmdline = ProcFile(dir + "/cmdline");
      for (char& c : cmdline) {
        c = c == '\0' ? ' ' : c;
      }
      if (cmdline.find(arg) == std::string::npos) {
        continue;
      }
    }
    out.push_back(pid);
  }
  closedir(d);
  return out;
}

// True once the process has ended (gone, or a zombie nobody reaped yet).
inline bool Gone(pid_t pid) {
  const std::string text = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace quenzo::tools::testing
