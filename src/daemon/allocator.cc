#include "daemon/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quenzo::daemon {

bool BoundMallocArenas() {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != '\0') {
    return false;  // the environment's choice stands
  }
  return mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}

namespace {

bool Unset(const char* name) {
  const char* set = std::getenv(name);
  return set == nullptr || *set == '\0';
}

}  // namespace

bool MapLargeBlocks() {
  bool all = true;
  if (Unset("MALLOC_MMAP_THRESHOLD_")) {
    all = mallopt(M_MMAP_THRESHOLD, kLargeBlock) == 1 && all;
  } else {
    all = false;
  }
  if (Unset("MALLOC_TRIM_THRESHOLD_")) {
    all = mallopt(M_TRIM_THRESHOLD, kLargeBlock) == 1 && all;
  } else {
    all = false;
  }
  return all;
}

std::optional<std::string> AllocatorTunables(const char* current) {
  if (current != nullptr && *current != '\0') {
    return std::nullopt;
  }
  return "glibc.malloc.tcache_count=" + std::to_string(kThreadCacheBlocks);
}

void StartWithAllocatorTunables(char** argv) {
  const std::optional<std::string> tunables = AllocatorTunables(std::getenv("GLIBC_TUNABLES"));
  if (!tunables || argv == nullptr || argv[0] == nullptr) {
    return;
  }
  // The program's own file by its path, not /proc/self/exe: the process
  // keeps its name (ps, the pid file readers, the service manager).
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !std::filesystem::is_regular_file(self, ec)) {
    return;  // no /proc, or the file was replaced since it started
  }
  if (setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) {
    return;
  }
  execv(self.c_str(), argv);
  unsetenv("GLIBC_TUNABLES");  // not started again: run as it is
}

}  // namespace quenzo::daemon
