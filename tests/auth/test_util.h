// Helpers of the auth and services tests: a settable clock and file reading;
// temporary folders (TempDir) come from testing/temp_dir.h, read-only folders
// from testing/read_only_folder.h.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/time.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::testutil {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return "<missing>";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A clock that only moves when told to.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t start_unix_nanos = 1767225600LL * 1000000000LL)  // 2026-01-01T00:00:00Z
      : now_(start_unix_nanos) {}
  core::Time Now() const { return core::Time::FromUnixNanos(now_.load()); }
  void Set(core::Time t) { now_.store(t.UnixNanos()); }
  void Advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }
  std::function<core::Time()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace quenzo::testutil
