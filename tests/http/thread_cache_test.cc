#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "http/internal.h"

namespace quenzo::http::detail {
namespace {

// Blocks a thread freed stay in its allocator cache, counted as in use by
// the arena and out of a trim's reach, until they are handed back.
TEST(ThreadCacheTest, FreedBlocksOfTheThreadGoBackToTheArena) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
#endif
  if (const char* set = std::getenv("GLIBC_TUNABLES"); set != nullptr && *set != '\0') {
    GTEST_SKIP() << "the environment sets the allocator's cache";
  }
  // glibc's cache holds 7 blocks of a size unless told otherwise; the
  // test's thread is the main one, whose arena mallinfo2 reports.
  constexpr std::size_t kBlocks = 7;
  constexpr std::size_t kAsked = 200;
  // Once first: the thread it starts leaves its stack (and the blocks
  // that come with it) cached for the next thread.
  ReturnThreadCache(64);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kAsked));
  }
  const std::size_t held = mallinfo2().uordblks;
  for (void* p : blocks) {
    std::free(p);
  }
  const std::size_t cached = mallinfo2().uordblks;
  ASSERT_EQ(cached, held) << "freed blocks of this size did not stay in the thread's cache";
  ReturnThreadCache(64);
  EXPECT_LE(mallinfo2().uordblks + kBlocks * kAsked, cached);
}

// How many blocks a return takes follows the cache the process runs with:
// the daemon's own tunables, an administrator's, or none.
TEST(ThreadCacheTest, TheBlocksToReturnFollowTheTunablesInEffect) {
  const struct {
    const char* tunables;
    std::size_t blocks;
  } rows[] = {
      {nullptr, 7},
      {"", 7},
      {"glibc.malloc.tcache_count=64", 64},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=12", 12},
      {"glibc.malloc.tcache_count=3:glibc.malloc.tcache_count=30", 30},
      {"glibc.malloc.tcache_count=0", 0},
      {"glibc.malloc.tcache_count=65535", kMaxReturnedBlocks},
      {"glibc.malloc.tcache_count=12x", 7},
      {"glibc.malloc.tcache_count=", 7},
      {"glibc.malloc.tcache_count_max=12", 7},
      {"glibc.malloc.tcache_max=1024", 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tunables != nullptr ? row.tunables : "(none)");
    EXPECT_EQ(ThreadCacheBlocks(row.tunables), row.blocks);
  }
}

}  // namespace
}  // namespace quenzo::http::detail
