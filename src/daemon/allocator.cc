#include "daemon/allocator.h"

#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>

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

namespace {

// The entry the daemon runs with; an entry of that name with a value is the
// administrator's choice and stands.
constexpr char kTunablesName[] = "GLIBC_TUNABLES=";
constexpr char kTunablesEntry[] = "GLIBC_TUNABLES=glibc.malloc.tcache_count=64";
static_assert(kThreadCacheBlocks == 64, "kTunablesEntry names the cache size");

// Entries of the environment the new start carries over on the stack; a
// larger environment runs with glibc's defaults.
constexpr std::size_t kMaxEnvironment = 1024;

// Whether the entry is named GLIBC_TUNABLES; `value` is set to what follows.
bool IsTunables(const char* entry, const char** value) {
  for (const char* n = kTunablesName; *n != '\0'; ++n, ++entry) {
    if (*entry != *n) {
      return false;
    }
  }
  *value = entry;
  return true;
}

}  // namespace

void StartWithAllocatorTunables(int argc, char** argv, char** envp) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || envp == nullptr) {
    return;
  }
  std::array<char*, kMaxEnvironment + 1> env;
  std::size_t n = 0;
  for (char** e = envp; *e != nullptr; ++e) {
    const char* value = nullptr;
    if (!IsTunables(*e, &value)) {
      if (n + 1 >= kMaxEnvironment) {
        return;
      }
      env[n++] = *e;
    } else if (*value != '\0') {
      return;  // the environment's choice stands
    }
  }
  env[n++] = const_cast<char*>(kTunablesEntry);  // execve's type; never written
  env[n] = nullptr;
  // The program's own file by its path, not /proc/self/exe: the process
  // keeps its name (ps, the pid file readers, the service manager).
  std::array<char, PATH_MAX> self;
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) {
    return;  // no /proc
  }
  self[static_cast<std::size_t>(length)] = '\0';
  struct stat st {};
  if (stat(self.data(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;  // the file was replaced since it started
  }
  execve(self.data(), argv, env.data());
  // Not started again: run as it is.
}

}  // namespace quenzo::daemon
