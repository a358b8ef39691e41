// A process that only waits, under a program name the test chooses: code
// that trusts a pid file only while /proc shows that pid to be a given
// program (host::RunningFromPidFile) is tested against the real /proc.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "host/runner.h"

namespace quenzo::testutil {

// Starts a copy of sleep named name, made in folder, that runs for a minute
// unless the returned process goes first; null when it cannot be started.
inline std::unique_ptr<host::Process> StartNamed(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path program = folder / name;
  if (!std::filesystem::exists(program, ec) && !std::filesystem::copy_file("/bin/sleep", program, ec)) {
    return nullptr;
  }
  auto started = host::Start({.program = program.native(), .args = {"60"}});
  return started ? std::move(*started) : nullptr;
}

}  // namespace quenzo::testutil
