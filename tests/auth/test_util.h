// Helpers of the auth and services tests: a settable clock, read-only
// folders and file reading; temporary folders (TempDir) come from
// testing/temp_dir.h.
#pragma once

#include <sched.h>
#include <sys/mount.h>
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
#include "testing/temp_dir.h"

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
  struct stat st{};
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

// Makes the folder read-only for the calling thread. As root, whom permission
// bits do not stop, the folder is bind-mounted read-only in a mount namespace
// of its own, which only the calling thread enters (the writes under test run
// on it); as any other user its write permission is removed. False when
// neither works.
inline bool MakeFolderReadOnly(const fs::path& dir) {
  if (::geteuid() != 0) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace, ec);
    return !ec;
  }
  static bool in_namespace = false;
  if (!in_namespace) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    in_namespace = true;
  }
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  return ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Undoes MakeFolderReadOnly.
inline void MakeFolderWritable(const fs::path& dir) {
  if (::geteuid() != 0) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return;
  }
  ::umount2(dir.c_str(), MNT_DETACH);
}

// Polls until the condition holds or about 10 s passed; for background work
// whose end the test cannot be told of.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace quenzo::testutil
