// Runs the calling thread in a lab sandbox's network namespace for the life
// of the guard, so that in-process netlink calls (and threads started from
// here) reach the sandbox's kernel state, never the host's.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quenzo::host::testing {

class InNetns {
 public:
  explicit InNetns(const std::string& netns_path) {
    self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (self_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) {
        close(fd);
      }
      throw std::runtime_error("cannot enter " + netns_path);
    }
    close(fd);
  }
  ~InNetns() {
    if (setns(self_, CLONE_NEWNET) != 0) {
      std::abort();  // never go on in the wrong namespace
    }
    close(self_);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int self_ = -1;
};

}  // namespace quenzo::host::testing
