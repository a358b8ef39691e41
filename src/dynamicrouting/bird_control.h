// The routing daemon as the manager drives it: its configuration file, its
// syntax check, its service and its command-line client.
//
// Every program run here (bird, birdc, chown, systemctl) has a time-out; one
// that passes counts as that command failing, so a daemon that does not
// answer on its control socket cannot hold the manager's lock for ever.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "host/runner.h"

namespace quenzo::dynamicrouting {

inline constexpr const char* kDefaultBirdDir = "/etc/bird";
// Where the daemon listens for its client (the client's default).
inline constexpr const char* kDefaultBirdSocket = "/run/bird/bird.ctl";
// Where its unit keeps the daemon's pid.
inline constexpr const char* kDefaultBirdPidFile = "/run/bird/bird.pid";
inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{30'000};

class BirdControl {
 public:
  // dir holds bird.conf and the candidate bird.conf.new; socket is the
  // daemon's control socket, which tells whether it runs.
  BirdControl(host::CommandRunner& runner, std::filesystem::path dir, std::filesystem::path socket,
              std::chrono::milliseconds timeout);

  // Installs text as bird.conf and has the daemon load it:
  //  1. the folder (0775);
  //  2. the candidate bird.conf.new (0640, synced), "failed to write %s: %w";
  //  3. chown root:bird on the folder and the candidate (one process);
  //  4. `bird -p -c CANDIDATE` (the daemon's own parser): when it refuses,
  //     the candidate is removed: "bird syntax check failed: %s: %w" with
  //     its messages;
  //  5. the candidate renamed over bird.conf: "failed to replace %s: %w";
  //     bird.conf is then the candidate's inode, 0640 root:bird;
  //  6. `systemctl start bird` when nothing listens on the control socket
  //     (a running daemon is left alone without asking the service manager);
  //  7. `birdc configure` (also when the start failed: the client's answer
  //     decides); when it fails, the previous bird.conf is put back (removed
  //     when there was none), a daemon that was running is asked to
  //     configure again, and "birdc configure failed: %s (%w)" with the
  //     client's output is the error.
  // chown and the modes are best effort.
  core::Result<void> Install(std::string_view text);

  // Install in two halves, so that a caller can save its records between
  // them: Check does steps 1-4 and leaves the checked candidate in place;
  // Load does steps 5-7 with it. Discard removes a candidate that is not to
  // be loaded after all.
  core::Result<void> Check(std::string_view text);
  core::Result<void> Load();
  void Discard();

  // birdc with the whole command as its one argument; combined output, and
  // an error when birdc cannot run, ends with a non-zero status or times out.
  host::Captured Exec(std::string_view command);

  // The same with the output handed to sink line by line while it arrives;
  // the error comes at the end (lines may have arrived before it). A stop
  // asked for through stop kills the client ("command cancelled").
  core::Result<void> Stream(std::string_view command, const host::LineSink& sink, std::stop_token stop = {});

 private:
  host::Command Command(std::string program, std::vector<std::string> args) const;
  host::Captured Run(std::string program, std::vector<std::string> args);

  host::CommandRunner& runner_;
  const std::filesystem::path dir_;
  const std::filesystem::path target_;
  const std::filesystem::path candidate_;
  const std::filesystem::path socket_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace quenzo::dynamicrouting
