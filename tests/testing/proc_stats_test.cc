#include "testing/proc_stats.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quenzo::testing {
namespace {

TEST(ProcStats, ReadsThisProcessAndRefusesWhatIsNotThere) {
  const pid_t self = getpid();
  struct Case {
    std::string_view key;
    bool present;
  } cases[] = {
      {"VmRSS", true}, {"VmHWM", true},        {"VmRS", false},  // a prefix of a field's name is not that field
      {"Vm", false},   {"NoSuchField", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    const long kib = StatusKiB(self, c.key);
    if (c.present) {
      EXPECT_GT(kib, 0);
    } else {
      EXPECT_EQ(kib, -1);
    }
  }
  // No such process: nothing to read, and no figure made up.
  EXPECT_EQ(StatusKiB(-1, "VmRSS"), -1);
  EXPECT_EQ(ProcessCpuSeconds(-1), 0);

  // CPU time grows while this process works (wait for it, ticks are coarse).
  const double before = ProcessCpuSeconds(self);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  volatile unsigned spin = 0;
  while (ProcessCpuSeconds(self) <= before && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000000; ++i) {
      spin = spin + 1;
    }
  }
  EXPECT_GT(ProcessCpuSeconds(self), before);
}

// Memory files count by their size, each once, and nothing else does.
TEST(ProcStats, CountsTheMemoryFilesHeld) {
  const pid_t self = getpid();
  const long before = MemoryFileKiB(self);
  const int a = ::memfd_create("proc-stats-a", MFD_CLOEXEC);
  const int b = ::memfd_create("proc-stats-b", MFD_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::ftruncate(a, 3 << 20), 0);
  ASSERT_EQ(::ftruncate(b, 1 << 20), 0);
  const int again = ::dup(a);  // the same file through a second descriptor
  EXPECT_EQ(MemoryFileKiB(self) - before, 4096);
  ::close(a);
  ::close(again);
  ::close(b);
  EXPECT_EQ(MemoryFileKiB(self), before);
  EXPECT_EQ(MemoryFileKiB(-1), 0);
}

}  // namespace
}  // namespace quenzo::testing
