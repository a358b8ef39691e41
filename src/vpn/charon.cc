/*
 * Loads strongSwan's configuration through swanctl, with at most one repeat. LoadCharon runs the
 * command, and only when NoCharon finds a failed connection in the output of a call that was to
 * start the unit does it wait for the control socket and run the same command again. A failed
 * start is logged and does not end the call, so the returned error comes from a load.
 */
#include "vpn/charon.h"

#include "core/lines.h"
#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/unix_socket.h"
#include "host/waits.h"
#include "logging/log_store.h"
#include "vpn/config_helpers.h"

namespace quenzo::vpn {
namespace {

// swanctl's words when charon does not take its connection: "connecting to
// 'unix:///var/run/charon.vici' failed: Connection refused".
bool NoCharon(std::string_view output) {
  bool none = false;
  core::ForEachLine(output, [&](std::string_view line) {
    line = core::TrimSpace(line);
    none = none || (line.starts_with("connecting to '") && line.find("' failed") != std::string_view::npos);
  });
  return none;
}

}  // namespace

core::Result<void> LoadCharon(host::CommandRunner& runner, const CharonLoad& how, std::string_view source) {
  if (how.start) {
    host::Captured started =
        host::Capture(runner, {.program = "systemctl", .args = {"start", "strongswan"}, .timeout = how.timeout});
    if (!started.ok()) {
      logging::Printf("%sStarting strongswan failed: %s: %v", source, core::TrimSpace(started.output), *started.error);
    }
  }
  const host::Command load{.program = "swanctl", .args = {"--load-all"}, .timeout = how.timeout};
  host::Captured loaded = host::Capture(runner, load);
  // A load that failed for another reason than a missing charon is reported at once, since waiting
  // for the socket would not change it.
  if (loaded.ok() || !how.start || !NoCharon(loaded.output)) {
    return host::Required(loaded, "swanctl --load-all", kSwanctlNoise);
  }
  const std::filesystem::path vici = PathOr(how.vici_socket, kDefaultViciSocket);
  // The wait counts from the failed load: with the defaults a whole call can take about 190
  // seconds, 60 for the start, 60 for each load and 10 here.
  if (!host::WaitForFile(vici, [&] { return host::UnixSocketListens(vici); },
                         std::chrono::steady_clock::now() + how.answer_wait, {},
                         // A listen() follows the socket's bind(), the last event.
                         {.recheck = std::chrono::milliseconds(50)})) {
    return host::Required(loaded, "swanctl --load-all", kSwanctlNoise);
  }
  return host::RunRequired(runner, load, "swanctl --load-all", kSwanctlNoise);
}

}  // namespace quenzo::vpn
