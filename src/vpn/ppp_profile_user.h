// What else uses the PPP profiles besides the servers: the PPTP and L2TP
// clients, whose files (PPTP's peers files, L2TP's options files) carry the
// lines of their profile. A profile change rewrites those files in its own
// commit (PPPServerManager::SaveProfile and DeleteProfile), so no file keeps
// a profile's old lines.
//
// Locks: a profile change takes each user's change lock first (HoldChanges),
// then the profiles' lock; a user's own change takes its change lock, then
// reads profiles (the profiles' lock, shared). Never the other way round.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "vpn/records.h"

namespace quenzo::host {
class DaemonCommit;
}  // namespace quenzo::host

namespace quenzo::vpn {

// A profile by its name, as a change would leave the profiles.
using PPPProfileLookup = std::function<std::optional<PPPProfile>(std::string_view name)>;

class PPPProfileUser {
 public:
  virtual ~PPPProfileUser() = default;
  // Held across a profile change: the user's own changes wait for it.
  [[nodiscard]] virtual std::unique_lock<std::mutex> HoldChanges() = 0;
  // Writes through commit the files of the clients whose profile in effect
  // is profile, with its lines as lookup gives them (none: the fallback).
  virtual core::Result<void> RewriteForProfile(host::DaemonCommit& commit, std::string_view profile,
                                               const PPPProfileLookup& lookup) = 0;
};

}  // namespace quenzo::vpn
