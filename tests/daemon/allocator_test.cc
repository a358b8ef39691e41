#include "daemon/allocator.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace quenzo::daemon {
namespace {

void* volatile g_keep = nullptr;  // the compiler must not leave the blocks out

// A block of n bytes, written through so that its pages are in use.
void* Block(std::size_t n) {
  void* p = std::malloc(n);
  std::memset(p, 1, n);
  g_keep = p;
  return p;
}

// Left alone, glibc raises its bound for mapped blocks to the largest one
// freed: every later block below it came from the heap and kept its pages
// once freed. With the bound fixed, a large block is a mapping of its own
// whatever was freed before it, and is given back when freed.
TEST(AllocatorTest, LargeBlocksAreMappedAfterALargerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
#endif
  if (const char* set = std::getenv("MALLOC_MMAP_THRESHOLD_"); set != nullptr && *set != '\0') {
    GTEST_SKIP() << "the environment sets the bound";
  }
  ASSERT_TRUE(MapLargeBlocks());
  std::free(Block(std::size_t{16} << 20));
  const std::size_t mapped = mallinfo2().hblkhd;
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  void* p = Block(kBlock);
  EXPECT_GE(mallinfo2().hblkhd, mapped + kBlock);
  std::free(p);
  EXPECT_EQ(mallinfo2().hblkhd, mapped);
}

}  // namespace
}  // namespace quenzo::daemon
