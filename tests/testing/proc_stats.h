// Readings of another process's use of the machine from /proc: the CPU time
// and memory figures that benchmarks and the labs' attack checks compare.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace quenzo::testing {

// User + system CPU seconds the process has used so far; 0 once it is gone.
double ProcessCpuSeconds(pid_t pid);

// A size field of /proc/PID/status in KiB, by its name without the colon
// ("VmRSS", "VmHWM"); -1 when the process or the field is not there.
long StatusKiB(pid_t pid, std::string_view key);

// Starts the process's peak resident size (VmHWM) again from its current one.
void ResetPeak(pid_t pid);

// The memory files (memfd) the process holds open, in KiB of their sizes,
// each file once however many descriptors it has: memory the process keeps
// that its resident size does not count while no page of it is mapped and
// read. 0 when it holds none or cannot be read.
long MemoryFileKiB(pid_t pid);

}  // namespace quenzo::testing
