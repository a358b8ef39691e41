// The users and their sessions: logins, session tokens and the accounts.
// The records' JSON fields and the users file are compiled in
// users_records.cc.
#include "auth/users.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "auth/bcrypt.h"
#include "core/strings.h"
#include "core/ticker.h"
#include "core/validate.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::auth {

namespace {

// A login for an unknown name is compared against this hash, so that it costs
// as much as a login with a wrong password. Nothing is known to match it.
constexpr std::string_view kDummyHash = "$2a$10$PrSyOmWF/9KQjknPHMYMduUyd04gHg/ud4L5UCTE4I53UqL9D0qzi";

// Only these accounts count for the rule that one administrator must remain; a disabled one cannot
// log in to manage anything.
bool IsActiveAdmin(const User& u) { return u.role == kRoleFull && !u.disabled; }

// Leaves out the password hash, so it does not travel with the results of ListUsers and
// GetPublicUser.
PublicUser ToPublic(const User& u) {
  return PublicUser{u.username, u.role, u.comment, u.disabled, u.created_at, u.last_login_at};
}

core::Error HashError(const core::Error& cause) { return core::Errorf("failed to hash password: %w", cause); }

}  // namespace

// Each function returns the same static object on every call, built on first use. Callers tell
// errors apart with Is, so the wording can change without breaking them.
#define QUENZO_AUTH_SENTINEL(Name, Text, Kind)                      \
  const core::Error& Name() {                                       \
    static const core::Error e = core::Error::Sentinel(Text, Kind); \
    return e;                                                       \
  }

QUENZO_AUTH_SENTINEL(ErrInvalidCredentials, "invalid username or password", core::ErrorKind::kOther)
QUENZO_AUTH_SENTINEL(ErrUserDisabled, "user account is disabled", core::ErrorKind::kOther)
QUENZO_AUTH_SENTINEL(ErrUserNotFound, "user not found", core::ErrorKind::kNotFound)
QUENZO_AUTH_SENTINEL(ErrUserExists, "username already exists", core::ErrorKind::kConflict)
QUENZO_AUTH_SENTINEL(ErrCannotDeleteSelf, "cannot delete currently authenticated user", core::ErrorKind::kConflict)
QUENZO_AUTH_SENTINEL(ErrCannotDeleteAdmin, "cannot delete or disable the last active administrator",
                     core::ErrorKind::kConflict)
QUENZO_AUTH_SENTINEL(ErrInvalidUsername,
                     "username must be at least 3 characters and contain only alphanumeric characters, dashes or "
                     "underscores",
                     core::ErrorKind::kInvalid)
QUENZO_AUTH_SENTINEL(ErrPasswordTooShort, "password must be at least 4 characters", core::ErrorKind::kInvalid)
QUENZO_AUTH_SENTINEL(ErrSessionExpired, "session expired", core::ErrorKind::kOther)
QUENZO_AUTH_SENTINEL(ErrInvalidRole, "role must be \"full\" or \"read\"", core::ErrorKind::kInvalid)
QUENZO_AUTH_SENTINEL(ErrWrongPassword, "current password incorrect", core::ErrorKind::kInvalid)

#undef QUENZO_AUTH_SENTINEL

bool IsValidUsername(std::string_view name) {
  // The rules apply to the trimmed name, so " bob " passes as the three bytes of bob. Code that
  // stores the name has to trim it as well, as CreateUser does.
  name = core::TrimSpace(name);
  if (name.size() < 3 || name.size() > kMaxUsernameBytes) {
    return false;
  }
  // The explicit ranges do not depend on the locale, and they refuse every byte outside ASCII.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool IsKnownRole(std::string_view role) { return role == kRoleFull || role == kRoleRead; }

// Draws 32 random bytes and writes them as 64 lower-case hex digits, high half first: the byte
// 0xa7 becomes "a7". When the random source fails, the caller gets an error and no token.
core::Result<std::string> NewSessionToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    const unsigned long code = ERR_get_error();
    // This text stays when OpenSSL reports a failure but has queued no error code.
    char text[256] = "random source unavailable";
    if (code != 0) {
      ERR_error_string_n(code, text, sizeof text);
    }
    return core::Fail(core::Errorf("failed to generate session token: %w", core::Error(text)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    token[2 * i] = kHex[bytes[i] >> 4];
    token[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return token;
}

// The throttle is built from options_, not from the moved-from parameter, so options_ must be
// declared before throttle_ in the class. An empty path selects the default users file.
Manager::Manager(std::filesystem::path file_path, AdminPasswordSource admin_password, ManagerOptions options)
    : options_(std::move(options)),
      throttle_(options_.throttle),
      store_(file_path.empty() ? std::filesystem::path(kDefaultUsersFile) : std::move(file_path),
             {.mode = 0600,
              .dir_mode = 0755,
              .source = "[Auth] ",
              .on_damage = host::DamagePolicy::kDefaults,
              // Load logs its own line, which names what it did about it.
              .log_damaged = [](const core::Error&) {}}) {
  Load(admin_password);
  // The thread uses this object's members and takes mu_, so it starts last, once the accounts are
  // loaded.
  cleanup_ = std::jthread([this](std::stop_token stop) { CleanupLoop(std::move(stop)); });
}

Manager::~Manager() {
  // The loop must have ended before the members it uses are destroyed, so the join is explicit and
  // does not depend on where cleanup_ is declared.
  cleanup_.request_stop();
  if (cleanup_.joinable()) {
    cleanup_.join();
  }
}

core::Time Manager::Now() const { return options_.clock ? options_.clock() : core::Time::Now(); }

core::Time Manager::NowForExpiry() const {
  // Instants compare without regard to the zone: skip the local-zone lookup.
  return options_.clock ? options_.clock() : core::Time::FromSystemClock(std::chrono::system_clock::now());
}

// Only the records are written; Load rebuilds the keys of the table from their usernames.
std::vector<User> Manager::ToFile(const UserTable& users) {
  std::vector<User> out;
  out.reserve(users.size());
  for (const auto& [name, u] : users) {
    out.push_back(u);
  }
  return out;
}

// Applies a change to the accounts and the file together. The change edits the table passed as
// next, and when saving fails the error comes back and the accounts in memory stay as they were.
// The caller holds mu_ exclusively. Changes look the account up by name in next, because an
// iterator into users_ does not belong to that table.
template <class F>
core::Result<void> Manager::CommitLocked(F&& change) {
  return store_.Commit(
      users_,
      [&change](UserTable& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      &Manager::ToFile);
}

void Manager::Load(const AdminPasswordSource& admin_password) {
  std::unique_lock lock(mu_);
  // Keeps the fallback below from asking the password source a second time after a first attempt
  // has failed.
  bool tried_default = false;
  core::Result<void> result;
  std::vector<User> stored;
  auto loaded = store_.Load(stored);
  // Damaged records are not taken over, so users_ stays empty and the fallback at the end makes
  // the administrator. A file that loads but holds no accounts gets one in the other branch.
  if (loaded.damaged()) {
    result = core::Fail(loaded.error());
  } else {
    // Of two records with one name the later one wins.
    for (User& u : stored) {
      // The key is a copy, because the record that holds the name is moved away in the same call.
      std::string name = u.username;
      users_.insert_or_assign(std::move(name), std::move(u));
    }
    if (users_.empty()) {
      tried_default = true;
      result = CreateDefaultAdminLocked(admin_password);
    }
  }
  if (!result) {
    logging::Printf("[Auth] Failed to load users, initializing default: %v", result.error());
    if (users_.empty() && !tried_default) {
      if (auto again = CreateDefaultAdminLocked(admin_password); !again) {
        logging::Printf("[Auth] Cannot create the default administrator: %v", again.error());
      }
    }
  }
}

// Makes the first administrator; the caller holds mu_. The source is asked only here, so a start
// with stored accounts does not need the password. A missing source, a failing one and an empty
// password each end with an error before any account exists.
core::Result<void> Manager::CreateDefaultAdminLocked(const AdminPasswordSource& admin_password) {
  if (!admin_password) {
    return core::Fail(core::Error("no initial administrator password configured"));
  }
  auto password = admin_password();
  if (!password) {
    return core::Fail(core::Errorf("initial administrator password: %w", password.error()));
  }
  if (password->empty()) {
    return core::Fail(core::Error("initial administrator password is empty"));
  }
  auto hash = HashPassword(*password);
  if (!hash) {
    return core::Fail(HashError(hash.error()));
  }
  User admin{kDefaultAdminName, std::move(*hash), Role(kRoleFull), kDefaultAdminComment, false, Now(), core::Time{}};
  // Unlike an operation's change, the administrator made at start stays in
  // memory even when the file cannot be written, so that a router with a
  // read-only settings folder can still be managed; the error is logged.
  users_.insert_or_assign(admin.username, std::move(admin));
  return store_.Save(ToFile(users_));
}

int Manager::CountActiveAdminsLocked() const {
  int n = 0;
  for (const auto& [name, u] : users_) {
    n += IsActiveAdmin(u) ? 1 : 0;
  }
  return n;
}

// Ends the sessions of one account except keep_token; the caller holds mu_ exclusively. The kept
// token is looked for only in this account's list, so a token of another account protects nothing
// here: an administrator who resets bob's password ends all of bob's sessions. An empty keep_token
// keeps none.
void Manager::DropSessionsLocked(const std::string& username, std::string_view keep_token) {
  auto it = user_sessions_.find(username);
  if (it == user_sessions_.end()) {
    return;
  }
  std::vector<std::string> kept;
  for (std::string& token : it->second) {
    if (!keep_token.empty() && token == keep_token) {
      kept.push_back(std::move(token));
    } else {
      sessions_.erase(token);
    }
  }
  if (kept.empty()) {
    user_sessions_.erase(it);
  } else {
    it->second = std::move(kept);
  }
}

// Copies the hash under a shared lock, compares with no lock held, then locks exclusively and
// looks the account up again. A slow bcrypt run therefore does not block other requests, but
// whatever was read before it must be checked anew.
core::Result<Session> Manager::Authenticate(std::string_view username, std::string_view password) {
  std::string hash;
  {
    std::shared_lock lock(mu_);
    if (auto it = users_.find(username); it != users_.end()) {
      hash = it->second.password_hash;
    }
  }
  // Exactly one bcrypt comparison whatever the name: an unknown name and an
  // unusable stored hash are compared against the dummy hash.
  const bool known = IsBcryptHash(hash);
  auto compared = Compare(known ? std::string_view(hash) : kDummyHash, password);
  if (!compared) {
    return core::Fail(compared.error());
  }
  if (!*compared || !known) {
    return core::Fail(ErrInvalidCredentials());
  }
  // Drawn before the exclusive lock to keep that lock short. A failure is reported only after the
  // checks below, so a wrong or disabled account still gets its own error.
  auto token = NewSessionToken();

  std::unique_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end() || it->second.password_hash != hash) {
    // Deleted, or its password changed while this one was being checked.
    return core::Fail(ErrInvalidCredentials());
  }
  // Told only to someone who knows the password.
  if (it->second.disabled) {
    return core::Fail(ErrUserDisabled());
  }
  if (!token) {
    return core::Fail(token.error());
  }
  const core::Time now = Now();
  // A copy of the stored key, because the commit can replace the table that the iterator points
  // into; the account is looked up again afterwards for the same reason.
  const std::string name = it->first;
  if (auto saved = CommitLocked([&](UserTable& next) { next.at(name).last_login_at = now; }); !saved) {
    // The login stands; only its time is not recorded.
    logging::Printf("[Auth] Failed to record login time of %q: %v", name, saved.error());
  }
  it = users_.find(name);
  Session s{std::move(*token), it->first, it->second.role,
            now.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(kSessionLifetime))};
  // The session goes into both maps under one lock: sessions_ finds it by token, user_sessions_
  // finds the tokens of an account when they must all end.
  sessions_.emplace(s.token, s);
  user_sessions_[s.username].push_back(s.token);
  return s;
}

// The slot lives until the return, so the place in the gate is held for exactly one comparison.
// Call this without mu_: the wait for a place can last up to max_wait, 10 seconds by default, and
// would hold up every other user of the lock.
core::Result<bool> Manager::Compare(std::string_view hash, std::string_view password) {
  auto slot = throttle_.Acquire();
  if (!slot) {
    return core::Fail(slot.error());
  }
  return options_.check_password ? options_.check_password(hash, password) : CheckPassword(hash, password);
}

// Wraps Authenticate in the throttle. A refused attempt returns before any comparison, with the
// seconds to wait; an allowed one ends in exactly one of the three branches below, which settles
// the attempt that Check left pending.
LoginResult Manager::Login(std::string_view address, std::string_view username, std::string_view password) {
  const LoginThrottle::Verdict verdict = throttle_.Check(address, username);
  if (!verdict.allowed) {
    return LoginResult{core::Fail(ErrLoginThrottled()), verdict.retry_after};
  }
  LoginResult out{Authenticate(username, password), std::chrono::seconds(0)};
  if (out.session) {
    throttle_.Record(address, username, true);
  } else if (out.session.error().Is(ErrLoginBusy())) {
    // A busy gate means that no password was compared, so the attempt must count neither as a
    // failure nor as a success.
    throttle_.Cancel(address, username);
  } else {
    // A disabled account (or a token that could not be drawn) is told only
    // to someone who gave the right password: no failure.
    throttle_.Record(address, username, !out.session.error().Is(ErrInvalidCredentials()));
  }
  return out;
}

// Checks a token against both the sessions and the accounts, under a shared lock so that many
// requests can do so at once.
core::Result<Session> Manager::ValidateSession(std::string_view token) const {
  if (token.empty()) {
    return core::Fail(ErrSessionExpired());
  }
  const core::Time now = NowForExpiry();
  std::shared_lock lock(mu_);
  auto it = sessions_.find(token);
  // A session is still good at the exact instant it expires; PruneExpiredLocked uses the same
  // comparison. Expired ones are refused here even before the cleanup has removed them.
  if (it == sessions_.end() || it->second.expires_at < now) {
    return core::Fail(ErrSessionExpired());
  }
  auto u = users_.find(it->second.username);
  // Disabling an account does not remove its sessions; this check is what stops them from the next
  // request on.
  if (u == users_.end() || u->second.disabled) {
    return core::Fail(ErrUserDisabled());
  }
  Session copy = it->second;
  // The role stored at login may be out of date. Taking it from the account makes a demotion take
  // effect in sessions that are already open.
  copy.role = u->second.role;
  return copy;
}

// Unknown and empty tokens are ignored, so ending a session twice does no harm.
void Manager::RevokeSession(std::string_view token) {
  if (token.empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) {
    return;
  }
  // The list entry goes first, because it is matched by the key of the session erased below. A
  // list left empty is removed by the next cleanup.
  if (auto list = user_sessions_.find(it->second.username); list != user_sessions_.end()) {
    std::erase(list->second, it->first);
  }
  sessions_.erase(it);
}

std::vector<PublicUser> Manager::ListUsers() const {
  std::shared_lock lock(mu_);
  std::vector<PublicUser> out;
  out.reserve(users_.size());
  for (const auto& [name, u] : users_) {
    out.push_back(ToPublic(u));
  }
  return out;
}

core::Result<PublicUser> Manager::GetPublicUser(std::string_view username) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) {
    return core::Fail(ErrUserNotFound());
  }
  return ToPublic(it->second);
}

// Validates the request, hashes without the lock and then commits. The name is looked up twice:
// the first time to spare a bcrypt run for a taken name, the second because another request may
// have created it while this one was hashing.
core::Result<void> Manager::CreateUser(const CreateUserRequest& req) {
  if (!IsValidUsername(req.username)) {
    return core::Fail(ErrInvalidUsername());
  }
  if (req.password.size() < kMinPasswordBytes) {
    return core::Fail(ErrPasswordTooShort());
  }
  if (!req.role.empty() && !IsKnownRole(req.role)) {
    return core::Fail(ErrInvalidRole());
  }
  if (auto r = core::CheckStoredText("comment", req.comment); !r) {
    return r;
  }
  const std::string name(core::TrimSpace(req.username));
  {
    std::shared_lock lock(mu_);
    if (users_.contains(name)) {
      return core::Fail(ErrUserExists());
    }
  }
  auto hash = HashPassword(req.password);
  if (!hash) {
    return core::Fail(HashError(hash.error()));
  }
  std::unique_lock lock(mu_);
  if (users_.contains(name)) {
    return core::Fail(ErrUserExists());
  }
  User u{name,  std::move(*hash), req.role.empty() ? Role(kRoleRead) : req.role, req.comment, false,
         Now(), core::Time{}};
  return CommitLocked([&](UserTable& next) { next.emplace(name, std::move(u)); });
}

// An empty role keeps the current one, but the comment and the disabled flag are always
// overwritten, so callers must fill in the values they want to keep.
core::Result<void> Manager::UpdateUser(std::string_view username, const UpdateUserRequest& req) {
  if (auto r = core::CheckStoredText("comment", req.comment); !r) {
    return r;
  }
  std::unique_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) {
    return core::Fail(ErrUserNotFound());
  }
  if (!req.role.empty() && !IsKnownRole(req.role)) {
    return core::Fail(ErrInvalidRole());
  }
  // True when the account would stop being an active administrator. With two of them, demoting the
  // first passes because the count is 2; demoting the second then finds a count of 1 and is
  // refused.
  const bool loses_admin = req.disabled || (!req.role.empty() && req.role != kRoleFull);
  if (IsActiveAdmin(it->second) && loses_admin && CountActiveAdminsLocked() <= 1) {
    return core::Fail(ErrCannotDeleteAdmin());
  }
  const std::string name = it->first;
  return CommitLocked([&](UserTable& next) {
    User& u = next.at(name);
    if (!req.role.empty()) {
      u.role = req.role;
    }
    u.comment = req.comment;
    u.disabled = req.disabled;
  });
}

core::Result<void> Manager::DeleteUser(std::string_view username, std::string_view actor_username) {
  if (username == actor_username) {
    return core::Fail(ErrCannotDeleteSelf());
  }
  std::unique_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) {
    return core::Fail(ErrUserNotFound());
  }
  if (IsActiveAdmin(it->second) && CountActiveAdminsLocked() <= 1) {
    return core::Fail(ErrCannotDeleteAdmin());
  }
  const std::string name = it->first;
  if (auto saved = CommitLocked([&](UserTable& next) { next.erase(name); }); !saved) {
    return saved;
  }
  // Runs only after the commit has succeeded, so a deletion that could not be saved leaves the
  // account's sessions working.
  DropSessionsLocked(name, {});
  return {};
}

// With is_admin the old password is neither asked for nor throttled; otherwise it is checked under
// the same counters as a login. On success every session of the account ends except keep_token.
// retry_after may be null and is written only when the throttle refuses.
core::Result<void> Manager::ChangePassword(std::string_view username, std::string_view old_password,
                                           std::string_view new_password, bool is_admin, std::string_view keep_token,
                                           std::string_view address, std::chrono::seconds* retry_after) {
  if (new_password.size() < kMinPasswordBytes) {
    return core::Fail(ErrPasswordTooShort());
  }
  std::string current;
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(username);
    if (it == users_.end()) {
      return core::Fail(ErrUserNotFound());
    }
    // Copied so that the comparison can run without the lock, and kept to detect a change made in
    // the meantime.
    current = it->second.password_hash;
  }
  if (!is_admin) {
    // A guess at the old password is a guess at the account's password.
    const LoginThrottle::Verdict verdict = throttle_.Check(address, username);
    if (!verdict.allowed) {
      if (retry_after != nullptr) {
        *retry_after = verdict.retry_after;
      }
      return core::Fail(ErrLoginThrottled());
    }
    auto compared = Compare(current, old_password);
    if (!compared) {
      // Nothing was compared, but the allowed Check still has to be settled.
      throttle_.Cancel(address, username);
      return core::Fail(compared.error());
    }
    // Recorded before the new password is hashed, so that other attempts waiting on this outcome
    // are not held up by a second bcrypt run.
    throttle_.Record(address, username, *compared);
    if (!*compared) {
      return core::Fail(ErrWrongPassword());
    }
  }
  auto hash = HashPassword(new_password);
  if (!hash) {
    return core::Fail(HashError(hash.error()));
  }
  std::unique_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) {
    return core::Fail(ErrUserNotFound());
  }
  // Without this check, two changes made at once with the same old password would both succeed,
  // the later one silently replacing the first. A reset by an administrator skips it and applies
  // whatever the hash is by then.
  if (!is_admin && it->second.password_hash != current) {
    // Changed by someone else meanwhile: the old password checked above is
    // no longer the account's password.
    return core::Fail(ErrWrongPassword());
  }
  const std::string name = it->first;
  if (auto saved = CommitLocked([&](UserTable& next) { next.at(name).password_hash = std::move(*hash); }); !saved) {
    return saved;
  }
  DropSessionsLocked(name, keep_token);
  return {};
}

// Removes expired sessions first, then the tokens that no longer have one, and last the lists left
// empty; the caller holds mu_ exclusively. The order matters, since the lists are cleaned by
// looking in sessions_.
void Manager::PruneExpiredLocked() {
  const core::Time now = NowForExpiry();
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires_at < now; });
  for (auto it = user_sessions_.begin(); it != user_sessions_.end();) {
    std::erase_if(it->second, [&](const std::string& token) { return !sessions_.contains(token); });
    it = it->second.empty() ? user_sessions_.erase(it) : std::next(it);
  }
}

void Manager::CleanupLoop(std::stop_token stop) {
  core::Ticker ticker(options_.cleanup_interval);
  while (ticker.Wait(stop)) {
    {
      std::unique_lock lock(mu_);
      PruneExpiredLocked();
    }
    // Called after the lock is released, so the hook can itself call the manager without a
    // deadlock.
    if (options_.after_cleanup) {
      options_.after_cleanup();
    }
  }
}

}  // namespace quenzo::auth
