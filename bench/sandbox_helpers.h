// What the benchmarks that build their scenes in lab sandboxes share.
#pragma once

#include <string>

namespace bench_lab {

// Whether this process runs inside a lab sandbox (its host name starts with
// "sbx-"): the benchmarks that change links, routes or the firewall run only
// there, never on the machine's own network.
bool InsideSandbox();

// The lab's sandbox script (tests/lab/sandbox).
std::string LabScript();

// A new log file for a daemon the benchmark starts, "<dir>/<what>-<n>.log"
// with n counting this process's calls: each start keeps its own log. The
// folder is $QUENZO_BENCH_LOG_DIR (the drivers point it into their run's
// folder, which outlives the sandbox), else /tmp.
std::string DaemonLogPath(const char* what);

// The calling thread in a sandbox's network namespace (a path such as
// /run/netns/NAME) for the guard's life; back in its own namespace after.
class InNetns {
 public:
  explicit InNetns(const std::string& path);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int self_ = -1;
  bool ok_ = false;
};

}  // namespace bench_lab
