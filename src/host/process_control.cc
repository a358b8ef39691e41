/*
 * Reads facts about processes from /proc and signals a process on the strength of them. IsRunning
 * is the gate: RunningFromPidFile applies it to the pid it parsed, and Terminate asks it before
 * each signal and again for its result. Nothing is cached between calls, so an answer holds only
 * for the moment of its reads.
 */
#include "host/process_control.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "core/strings.h"
#include "host/kernel_files.h"
#include "host/waits.h"

namespace quenzo::host {
namespace {

namespace fs = std::filesystem;

std::string ProcFile(pid_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

}  // namespace

bool IsRunning(pid_t pid, std::string_view program) {
  // kill takes 0 and negative pids as process groups, so refusing them here also keeps Terminate
  // from signalling a group.
  if (pid <= 0 || program.empty()) {
    return false;
  }
  auto stat = ReadKernelFile(ProcFile(pid, "stat"));
  if (!stat) {
    return false;
  }
  // "PID (COMM) STATE ...": the command may hold blanks and parentheses, so
  // the state follows the last ')'.
  const std::size_t close = stat->rfind(')');
  // In "42 (a) b) S 1" the last ')' is at index 8 and the state at 10.
  if (close == std::string::npos || close + 2 >= stat->size()) {
    return false;
  }
  const char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') {
    return false;
  }
  // The kernel keeps 15 bytes of a command name, so systemd-resolved is compared as
  // systemd-resolve.
  const std::string_view want = program.substr(0, 15);
  if (auto comm = ReadKernelFile(ProcFile(pid, "comm")); comm && core::TrimSpace(*comm) == want) {
    return true;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink(ProcFile(pid, "exe"), ec);
  return !ec && exe.filename() == program;
}

std::optional<pid_t> RunningFromPidFile(const fs::path& pid_file, std::string_view program) {
  auto text = ReadKernelFile(pid_file);
  if (!text) {
    return std::nullopt;
  }
  // The pid is the first line; pppd writes its link's name on a second one.
  std::string_view first = *text;
  first = first.substr(0, first.find('\n'));
  const std::string_view digits = core::TrimSpace(first);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The number must fill the trimmed line: 812x is refused, and so is a value too large for pid_t.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return std::nullopt;
  }
  if (!IsRunning(pid, program)) {
    return std::nullopt;
  }
  return pid;
}

std::optional<std::chrono::system_clock::time_point> StartTime(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  auto stat = ReadKernelFile(ProcFile(pid, "stat"));
  if (!stat) {
    return std::nullopt;
  }
  // The start is the 22nd field, the 20th after the command's ')'.
  std::size_t pos = stat->rfind(')');
  if (pos == std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(*stat).substr(pos + 1);
  std::string_view field;
  // Round 0 yields the state, field 3, and round 19 field 22. The min calls turn npos into the end
  // of the text, so a short line ends with an empty field, which from_chars rejects.
  for (int i = 0; i < 20; ++i) {
    rest = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest = rest.substr(end);
  }
  unsigned long long ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  const long hz = sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (ec != std::errc() || end != field.data() + field.size() || hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  const auto now = std::chrono::system_clock::now();
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks are 2.5 s; with 10 s since boot
  // the start is 7.5 s before now.
  const auto started = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * (1'000'000'000 / hz));
  return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - started);
}

std::vector<std::string> Arguments(pid_t pid) {
  std::vector<std::string> out;
  if (pid <= 0) {
    return out;
  }
  auto text = ReadKernelFile(ProcFile(pid, "cmdline"));
  if (!text) {
    return out;
  }
  // Each argument ends with a NUL byte.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    // Without this break, npos + 1 would wrap to 0 and the loop would never end on a text lacking
    // its last NUL.
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return out;
}

bool Terminate(pid_t pid, std::string_view program, std::chrono::milliseconds grace, std::stop_token stop) {
  if (!IsRunning(pid, program)) {
    return true;
  }
  ::kill(pid, SIGTERM);
  if (WaitForExit(pid, std::chrono::steady_clock::now() + grace, stop)) {
    return true;
  }
  // The pid may have passed to another program during the grace, so it is checked again before
  // SIGKILL.
  if (IsRunning(pid, program)) {
    ::kill(pid, SIGKILL);
    // The kernel ends a killed process at once; a second is for a machine
    // too busy to run the exit soon, not for the process.
    WaitForExit(pid, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  return !IsRunning(pid, program);
}

}  // namespace quenzo::host
