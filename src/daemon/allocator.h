// The allocator's arenas and thread caches. Left alone, glibc gives each
// thread that allocates under contention an arena of its own (up to eight
// per core), and each arena keeps the high-water mark of what its thread once
// held: the workers that build large answers would each keep the largest
// one. A few shared arenas, and the trims after large answers, let the
// memory of a burst go back to the system.
//
// Each thread also keeps a small cache of freed blocks per size, taken
// without a lock. glibc's default of 7 blocks per size is less than one API
// request allocates of a common size (header fields, strings of the answer),
// so every request on an event loop went to the shared arena and its lock
// for the rest; a larger cache keeps a request's allocations on the thread.
// The cache is sized only through the environment (GLIBC_TUNABLES, read when
// the program starts), so the daemon starts itself again once with it set.
//
// Blocks of a megabyte and more (a large answer, a file read whole, an
// encoded listing) are mappings of their own, given back when freed. glibc
// would raise that bound to the largest such block freed so far (up to
// 32 MB), and the bound for giving back the heap's free top to twice that:
// after one burst of large answers, every later one stayed in the heap and
// kept its pages after it was freed.
#pragma once

#include <optional>
#include <string>

namespace quenzo::daemon {

// The number of arenas the daemon allocates from, unless MALLOC_ARENA_MAX
// is set in its environment.
inline constexpr int kMallocArenas = 2;

// Freed blocks of each size a thread keeps for itself.
inline constexpr int kThreadCacheBlocks = 64;

// Blocks from this size on are mapped on their own, and a heap's free top
// beyond it goes back to the system when a block is freed.
inline constexpr int kLargeBlock = 1 << 20;

// Sets the bound; call before any other thread exists. False when the
// environment sets it already, or the allocator refused.
bool BoundMallocArenas();

// Fixes the large-block and heap-top bounds at kLargeBlock (glibc moves
// neither once they are set), unless the environment sets them
// (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_). False when it did not
// set both.
bool MapLargeBlocks();

// The GLIBC_TUNABLES value the daemon runs with, given the one it was
// started with (null: none): none when the environment sets tunables
// already (the administrator's choice stands).
std::optional<std::string> AllocatorTunables(const char* current);

// Runs this program again, same process, arguments and environment plus
// the tunables above, when they are not in effect yet. Call first thing in
// main, before any thread exists. Returns only when no new start was needed
// or it failed (the daemon then runs with glibc's defaults).
void StartWithAllocatorTunables(char** argv);

}  // namespace quenzo::daemon
