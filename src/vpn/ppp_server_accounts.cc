// The PPP servers' profiles and accounts (secrets): listing and changes.
#include "vpn/ppp_server_manager.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/record_store_impl.h"
#include "host/settings_file.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_internal.h"

namespace quenzo::vpn {
namespace {

// Wall-clock nanoseconds since the system clock's epoch. SaveSecret uses the number as the digits
// of the id for an account that comes without one.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Profiles

std::vector<PPPProfile> PPPServerManager::ListProfiles() {
  std::shared_lock lock(mu_);
  std::vector<PPPProfile> out;
  for (const auto& [name, p] : profiles_) {
    out.push_back(p);
  }
  return out;
}

std::optional<PPPProfile> PPPServerManager::GetProfile(std::string_view name) {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Keeps the address and no copy, so a user must outlive the last profile change. No lock is taken
// here, so users are added before requests can change profiles.
void PPPServerManager::AddProfileUser(PPPProfileUser& user) { profile_users_.push_back(&user); }

// The caller holds the users' change locks and mu_ exclusively. The callbacks given to
// CommitStores edit next, save it, and rewrite the clients' files from it. The lookup reads next
// and not profiles_, so the users see a new, changed or erased profile before it is in force.
template <class F>
core::Result<void> PPPServerManager::CommitProfilesLocked(std::string_view name, F&& change) {
  return host::CommitStores(
      profiles_,
      [&](Profiles& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      [&](host::StoreSaves& saves, const Profiles& next) {
        std::vector<PPPProfile> list;
        for (const auto& [key, p] : next) {
          list.push_back(p);
        }
        return saves.Save(profiles_file_, list);
      },
      [&](const Profiles& next) -> core::Result<void> {
        // The clients' files with the profile as the change leaves it; pppd
        // reads them when it dials, so there is nothing to take.
        const PPPProfileLookup lookup = [&next](std::string_view profile) -> std::optional<PPPProfile> {
          auto it = next.find(profile);
          return it == next.end() ? std::nullopt : std::optional(it->second);
        };
        host::DaemonCommit commit(ppp_server::kSource);
        for (PPPProfileUser* user : profile_users_) {
          if (auto w = user->RewriteForProfile(commit, name, lookup); !w) {
            return w;
          }
        }
        commit.Keep();
        return {};
      });
}

// The users' change locks, taken before mu_ (see vpn/ppp_profile_user.h).
std::vector<std::unique_lock<std::mutex>> PPPServerManager::HoldProfileUsers() {
  // The locks are taken in the order the users were added, the same for each change, so two
  // changes cannot each wait for a lock the other holds. They are released when the returned
  // vector is destroyed.
  std::vector<std::unique_lock<std::mutex>> holds;
  for (PPPProfileUser* user : profile_users_) {
    holds.push_back(user->HoldChanges());
  }
  return holds;
}

core::Result<void> PPPServerManager::SaveProfile(PPPProfile& profile) {
  if (profile.name.empty()) {
    return core::Fail(core::Invalid("profile name is required"));
  }
  if (profile.local_address.empty()) {
    profile.local_address = "10.10.10.1";
  }
  if (profile.remote_address.empty()) {
    profile.remote_address = "10.10.10.10-10.10.10.50";
  }
  if (profile.id.empty()) {
    profile.id = profile.name;
  }
  if (auto ok = CheckProfile(profile); !ok) {
    return ok;
  }
  const auto users = HoldProfileUsers();
  std::unique_lock lock(mu_);
  return CommitProfilesLocked(profile.name, [&](Profiles& next) { next[profile.name] = profile; });
}

core::Result<void> PPPServerManager::DeleteProfile(std::string_view name) {
  // ChooseProfile falls back to these two when a server names a profile that is gone, so they have
  // to stay.
  if (name == kDefaultProfile || name == kDefaultEncryptionProfile) {
    return core::Fail(core::Conflict("cannot delete default profile"));
  }
  const auto users = HoldProfileUsers();
  std::unique_lock lock(mu_);
  // An unknown name is no error: next stays as it was, and the save and the rewriting still run.
  return CommitProfilesLocked(name, [&](Profiles& next) {
    if (auto it = next.find(name); it != next.end()) {
      next.erase(it);
    }
  });
}

// ---------------------------------------------------------------------------
// Accounts

std::vector<PPPSecret> PPPServerManager::ListSecrets() {
  std::shared_lock lock(mu_);
  std::vector<PPPSecret> out;
  for (const auto& [id, s] : secrets_) {
    out.push_back(s);
  }
  // The map is ordered by id. The stable sort puts the names in byte order and keeps the id order
  // among accounts with the same name.
  std::stable_sort(out.begin(), out.end(), [](const PPPSecret& a, const PPPSecret& b) { return a.name < b.name; });
  return out;
}

namespace {

std::vector<SecretEntry> EntriesOf(const std::map<std::string, PPPSecret, std::less<>>& secrets) {
  std::vector<PPPSecret> accounts;
  for (const auto& [id, s] : secrets) {
    accounts.push_back(s);
  }
  return AccountEntries(accounts);
}

}  // namespace

template <class F>
core::Result<void> PPPServerManager::CommitSecretsLocked(F&& change) {
  // The accounts' lines reach the secrets files before the change is
  // published: when they cannot be written, the files and the writer's
  // lines are put back with the settings file, and the error is the answer.
  return host::CommitStores(
      secrets_,
      [&](Secrets& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      [&](host::StoreSaves& saves, const Secrets& next) {
        // With no accounts left, the value saved is nullopt and not an empty list.
        std::optional<std::vector<PPPSecret>> list;
        if (!next.empty()) {
          list.emplace();
          for (const auto& [id, s] : next) {
            list->push_back(s);
          }
        }
        return saves.Save(secrets_file_, list);
      },
      [&](const Secrets& next) { return WriteAccountSecrets(next); });
}

core::Result<void> PPPServerManager::WriteAccountSecrets(const Secrets& accounts) {
  const std::vector<SecretEntry> entries = EntriesOf(accounts);
  // Declared before commit so that it is destroyed after it: when SetSource fails, the commit ends
  // while Hold() is still held, and no other owner can write in between.
  auto hold = secrets_writer_.Hold();
  host::DaemonCommit commit(ppp_server::kSource);
  // The same entries go to both files, so an account works whether the peer is checked with CHAP
  // or with PAP.
  if (auto w = secrets_writer_.SetSource(commit, SecretsSource::kServerAccounts, entries, entries); !w) {
    return w;
  }
  // pppd reads the files at each authentication: nothing to take.
  commit.Keep();
  return {};
}

// Completes the caller's record, which is how the API learns a new id. The id is the key: a known
// one replaces the whole account, and an empty one makes a new account even when the name is
// already in use.
core::Result<void> PPPServerManager::SaveSecret(PPPSecret& secret) {
  if (secret.name.empty() || secret.password.empty()) {
    return core::Fail(core::Invalid("username and password are required"));
  }
  if (secret.service.empty()) {
    secret.service = "any";
  }
  if (secret.profile.empty()) {
    secret.profile = kDefaultProfile;
  }
  if (secret.id.empty()) {
    secret.id = core::Sprintf("secret-%d", NowNanos());
  }
  if (auto ok = CheckSecret(secret); !ok) {
    return ok;
  }
  std::unique_lock lock(mu_);
  return CommitSecretsLocked([&](Secrets& next) { next[secret.id] = secret; });
}

core::Result<void> PPPServerManager::SetSecretState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  // Looked up before the change, because operator[] on next would add an empty account under an
  // unknown id.
  auto it = secrets_.find(id);
  if (it == secrets_.end()) {
    return core::Fail(core::NotFound("secret not found"));
  }
  return CommitSecretsLocked([&](Secrets& next) { next[std::string(id)].disabled = disabled; });
}

core::Result<void> PPPServerManager::DeleteSecret(std::string_view id) {
  std::unique_lock lock(mu_);
  return CommitSecretsLocked([&](Secrets& next) {
    if (auto it = next.find(id); it != next.end()) {
      next.erase(it);
    }
  });
}

}  // namespace quenzo::vpn
