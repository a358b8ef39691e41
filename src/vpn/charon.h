// strongSwan's charon as the site-to-site tunnels and the remote-access
// server load it: both write their files into /etc/swanctl/conf.d and have
// charon load the whole folder ("swanctl --load-all").
//
//   auto loaded = LoadCharon(runner, {.timeout = 60s}, "[IPSec] ");
//
// The unit is started first ("systemctl start strongswan": nothing when it
// runs). A unit may answer before charon listens on its control socket (the
// socket a stopped charon left behind is still there, refusing), so a load
// that finds no charon answering waits for the socket to listen and loads
// again: a charon the daemon started always holds every file of the folder
// when the change is answered.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "host/runner.h"

namespace quenzo::vpn {

// Where charon listens for swanctl.
inline constexpr const char* kDefaultViciSocket = "/var/run/charon.vici";

// The lines swanctl prints for every plugin it could not load, before it
// says anything about the files: never why a command failed.
inline constexpr std::string_view kSwanctlNoise[] = {"plugin '"};

struct CharonLoad {
  // Empty: kDefaultViciSocket.
  std::filesystem::path vici_socket{};
  // Bounds each systemctl and swanctl run.
  std::chrono::milliseconds timeout{60'000};
  // How long a charon that was just started gets to listen.
  std::chrono::milliseconds answer_wait{10'000};
  // Start the unit first; without, a charon that is not running is left so
  // (and the load fails).
  bool start = true;
};

// Loads the folder into charon (see above). Errors: "swanctl --load-all
// failed: WHY (exit status N)" with swanctl's reason, its plugin chatter
// left out; a failed start is logged with source, the load then says why.
core::Result<void> LoadCharon(host::CommandRunner& runner, const CharonLoad& how, std::string_view source);

}  // namespace quenzo::vpn
