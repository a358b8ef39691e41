// The allocator's arenas. Left alone, glibc gives each thread that allocates
// under contention an arena of its own (up to eight per core), and each
// arena keeps the high-water mark of what its thread once held: the workers
// that build large answers would each keep the largest one. A few shared
// arenas, and the trims after large answers, let the memory of a burst go
// back to the system.
#pragma once

namespace quenzo::daemon {

// The number of arenas the daemon allocates from, unless MALLOC_ARENA_MAX
// is set in its environment.
inline constexpr int kMallocArenas = 2;

// Sets the bound; call before any other thread exists. False when the
// environment sets it already, or the allocator refused.
bool BoundMallocArenas();

}  // namespace quenzo::daemon
