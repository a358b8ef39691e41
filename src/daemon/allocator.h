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
// the program starts), so the daemon starts itself again once with it set:
// before the libraries' initializers run (they start nothing the new image
// would keep), so that the first image costs only its loading.
//
// Blocks of a megabyte and more (a large answer, a file read whole, an
// encoded listing) are mappings of their own, given back when freed. glibc
// would raise that bound to the largest such block freed so far (up to
// 32 MB), and the bound for giving back the heap's free top to twice that:
// after one burst of large answers, every later one stayed in the heap and
// kept its pages after it was freed.
#pragma once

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

// Runs this program again, same process, arguments and environment plus
// the tunables above (in place of an empty GLIBC_TUNABLES entry), when they
// are not in effect yet. Runs from the program's pre-initialization, before
// any library's initializer or thread: it uses only system calls and the
// stack. Returns only when no new start was needed or it failed (the daemon
// then runs with glibc's defaults).
void StartWithAllocatorTunables(int argc, char** argv, char** envp);

}  // namespace quenzo::daemon
