#include "daemon/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace quenzo::daemon {

bool BoundMallocArenas() {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != '\0') {
    return false;  // the environment's choice stands
  }
  return mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}

}  // namespace quenzo::daemon
