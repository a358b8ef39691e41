#include "host/process_control.h"

#include <signal.h>

#include <charconv>
#include <string>
#include <thread>

#include "core/strings.h"
#include "host/kernel_files.h"

namespace quenzo::host {
namespace {

namespace fs = std::filesystem;

std::string ProcFile(pid_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

}  // namespace

bool IsRunning(pid_t pid, std::string_view program) {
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
  if (close == std::string::npos || close + 2 >= stat->size()) {
    return false;
  }
  const char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') {
    return false;
  }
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
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return std::nullopt;
  }
  if (!IsRunning(pid, program)) {
    return std::nullopt;
  }
  return pid;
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
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    if (!IsRunning(pid, program)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (IsRunning(pid, program)) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && IsRunning(pid, program); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return !IsRunning(pid, program);
}

}  // namespace quenzo::host
