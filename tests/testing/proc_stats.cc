/*
 * Each reading opens the process's /proc entry afresh and keeps no state between calls, so a
 * caller measures change by subtracting two readings. A process that is gone shows up as a failed
 * open or read, which becomes 0 or -1 rather than an exception.
 */
#include "testing/proc_stats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace quenzo::testing {

namespace {

std::string ProcFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

}  // namespace

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(ProcFile(pid, "stat"));
  std::string stat;
  std::getline(in, stat);
  // The command name (field 2) may hold spaces and parentheses: count the
  // fields from after its last ')'. utime and stime are fields 14 and 15.
  const std::size_t close = stat.rfind(')');
  // An unread file leaves stat empty and ends here; the second test keeps substr from throwing
  // when nothing follows the ')'.
  if (close == std::string::npos || close + 2 > stat.size()) {
    return 0;
  }
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The first field after the name is number 3. With 100 ticks a second, utime 250 and stime 50
  // give 3.0.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::atof(field.c_str());
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in(ProcFile(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the key at once, so "VmRS" does not match "VmRSS:".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

void ResetPeak(pid_t pid) { std::ofstream(ProcFile(pid, "clear_refs")) << "5"; }

long MemoryFileKiB(pid_t pid) {
  std::set<ino_t> seen;
  long long bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ProcFile(pid, "fd"), ec)) {
    std::error_code lec;
    if (!std::filesystem::read_symlink(e.path(), lec).string().starts_with("/memfd:")) {
      continue;
    }
    struct stat st {};
    // stat follows the descriptor's link to the file itself, so a duplicated descriptor repeats an
    // inode and adds nothing.
    if (::stat(e.path().c_str(), &st) == 0 && seen.insert(st.st_ino).second) {
      bytes += st.st_size;
    }
  }
  // Dividing only the total keeps partial KiB: two 512-byte files give 1, not 0.
  return static_cast<long>(bytes / 1024);
}

}  // namespace quenzo::testing
