/*
 * Tells by host name whether the process is in a sandbox, derives the sandbox script's path from
 * this source file's own, numbers daemon logs, and moves the calling thread into another network
 * namespace and back.
 */
#include "sandbox_helpers.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bench_lab {

bool InsideSandbox() {
  // Zero-filled and passed one byte short, so even a truncated name stays terminated.
  char host[256] = {};
  return ::gethostname(host, sizeof(host) - 1) == 0 && std::string_view(host).starts_with("sbx-");
}

std::string LabScript() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/lab/sandbox").string();
}

std::string DaemonLogPath(const char* what) {
  static std::atomic<int> started{0};
  const char* dir = std::getenv("QUENZO_BENCH_LOG_DIR");
  const std::filesystem::path folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The atomic pre-increment gives concurrent calls different numbers, starting at 1.
  return (folder / (std::string(what) + "-" + std::to_string(++started) + ".log")).string();
}

InNetns::InNetns(const std::string& path) {
  self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The thread moves only once its own namespace is open, so the destructor has a way back.
  ok_ = self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) {
    close(fd);
  }
}

InNetns::~InNetns() {
  // A thread left in the sandbox would run the rest of the benchmarks there.
  if (ok_ && setns(self_, CLONE_NEWNET) != 0) {
    std::abort();
  }
  if (self_ >= 0) {
    close(self_);
  }
}

}  // namespace bench_lab
