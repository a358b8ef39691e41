// The users manager: the local accounts of the daemon, kept in the users file,
// and the login sessions, kept in memory only.
//
// Every way into the daemon authenticates here: the API login and request
// gate, and the command shell's logins. Passwords are bcrypt hashes (version
// 2a, cost 10); a session is a 64-hex-character token valid for 7 days. A
// clean-up task drops expired sessions every 30 minutes.
//
// Locking: one read-write lock guards the tables. Session validation, the
// per-request check, takes it for reading only. bcrypt work (about 50 ms a
// hash) never runs under the lock: a login or a password change reads what it
// needs, hashes without the lock, and then takes the write lock to check that
// nothing changed meanwhile and to commit. Every change of the account table
// goes through the record store: it is written to the users file before it
// takes effect in memory, so a failed write changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/login_throttle.h"
#include "core/error.h"
#include "core/json_decl.h"
#include "core/time.h"
#include "host/record_store.h"

namespace quenzo::auth {

inline constexpr const char* kDefaultUsersFile = "/etc/norvane-router/users.json";

// A role word. The daemon knows two: kRoleFull (administrator) and kRoleRead
// (read-only); accounts are only ever given one of them.
using Role = std::string;
inline constexpr std::string_view kRoleFull = "full";
inline constexpr std::string_view kRoleRead = "read";

inline constexpr std::chrono::seconds kSessionLifetime{7 * 24 * 3600};
inline constexpr std::chrono::minutes kCleanupInterval{30};
inline constexpr std::size_t kMinPasswordBytes = 4;

inline constexpr const char* kDefaultAdminName = "admin";
inline constexpr const char* kDefaultAdminComment = "Default System Administrator";

// One stored account.
struct User {
  std::string username;
  std::string password_hash;
  Role role;
  std::string comment;
  bool disabled = false;
  core::Time created_at;
  core::Time last_login_at;
};
QUENZO_JSON_DECLARE(User);

// An account without its hash, as the front ends see it.
struct PublicUser {
  std::string username;
  Role role;
  std::string comment;
  bool disabled = false;
  core::Time created_at;
  core::Time last_login_at;
};
QUENZO_JSON_DECLARE(PublicUser);

// One login session.
struct Session {
  std::string token;
  std::string username;
  Role role;
  core::Time expires_at;
};
QUENZO_JSON_DECLARE(Session);

struct CreateUserRequest {
  std::string username;
  std::string password;
  Role role;
  std::string comment;
};
QUENZO_JSON_DECLARE(CreateUserRequest);

struct UpdateUserRequest {
  Role role;
  std::string comment;
  bool disabled = false;
};
QUENZO_JSON_DECLARE(UpdateUserRequest);

struct ChangePasswordRequest {
  std::string old_password;
  std::string new_password;
};
QUENZO_JSON_DECLARE(ChangePasswordRequest);

struct AdminResetPasswordRequest {
  std::string new_password;
};
QUENZO_JSON_DECLARE(AdminResetPasswordRequest);

struct LoginRequest {
  std::string username;
  std::string password;
};
QUENZO_JSON_DECLARE(LoginRequest);

struct LoginResponse {
  bool success = false;
  std::string token;
  PublicUser user;
  std::string message;
};
QUENZO_JSON_DECLARE(LoginResponse);

// The fixed errors of this manager; callers compare with Error::Is.
const core::Error& ErrInvalidCredentials();  // "invalid username or password"
const core::Error& ErrUserDisabled();        // "user account is disabled"
const core::Error& ErrUserNotFound();        // "user not found"
const core::Error& ErrUserExists();          // "username already exists"
const core::Error& ErrCannotDeleteSelf();    // "cannot delete currently authenticated user"
const core::Error& ErrCannotDeleteAdmin();   // "cannot delete or disable the last active administrator"
const core::Error& ErrInvalidUsername();     // "username must be at least 3 characters and ..."
const core::Error& ErrPasswordTooShort();    // "password must be at least 4 characters"
const core::Error& ErrSessionExpired();      // "session expired"
const core::Error& ErrInvalidRole();         // "role must be \"full\" or \"read\""
const core::Error& ErrWrongPassword();       // "current password incorrect"

// The account-name rule: after trimming surrounding white space, 3 to
// kMaxUsernameBytes bytes of ASCII letters, digits, '-', '.' and '_'.
inline constexpr std::size_t kMaxUsernameBytes = 256;
bool IsValidUsername(std::string_view name);
// True for the role words an account may be given: "full" and "read".
bool IsKnownRole(std::string_view role);
// 32 bytes of the cryptographic random source as 64 lower-case hex characters.
core::Result<std::string> NewSessionToken();

// Gives the initial administrator password. Called only when the default
// administrator has to be created, that is when no usable users file exists.
using AdminPasswordSource = std::function<core::Result<std::string>()>;

struct ManagerOptions {
  // The clock for session expiry, creation and login times; Time::Now when empty.
  std::function<core::Time()> clock;
  // The period of the expired-session clean-up (on steady-clock deadlines).
  std::chrono::milliseconds cleanup_interval = kCleanupInterval;
  // Called after each clean-up pass, outside the lock (tests wait for passes).
  std::function<void()> after_cleanup;
  // The login throttle's counters and gate.
  ThrottleOptions throttle;
  // The password comparison; CheckPassword when empty.
  std::function<bool(std::string_view hash, std::string_view password)> check_password;
};

// The answer to a front end's login.
struct LoginResult {
  // The new session, or why there is none: Authenticate's errors,
  // ErrLoginThrottled or ErrLoginBusy.
  core::Result<Session> session;
  // With ErrLoginThrottled: how long the client has to wait.
  std::chrono::seconds retry_after{0};
};

class Manager {
 public:
  // Loads the users file (empty path: kDefaultUsersFile), creates the default
  // administrator when there is no usable file, and starts the clean-up task.
  // Problems are logged; the manager is always usable.
  explicit Manager(std::filesystem::path file_path = {}, AdminPasswordSource admin_password = {},
                   ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The login of a front end (API, command shell): Authenticate behind the
  // login throttle, with the client's address. Refused without a password
  // comparison (ErrLoginThrottled, with the seconds to wait) while the
  // address or the name has failed too often; ErrLoginBusy when the
  // comparisons waiting for their turn are too many.
  LoginResult Login(std::string_view address, std::string_view username, std::string_view password);

  // A new session for the account, or ErrInvalidCredentials (unknown name or
  // wrong password), ErrUserDisabled (right password, disabled account),
  // ErrLoginBusy, or "failed to generate session token: %w". The name is
  // matched exactly. No failure counting: front ends use Login.
  core::Result<Session> Authenticate(std::string_view username, std::string_view password);

  // A copy of the session with the account's current role, or
  // ErrSessionExpired (empty, unknown or expired token) or ErrUserDisabled
  // (the account is gone or disabled). Valid up to and including ExpiresAt.
  core::Result<Session> ValidateSession(std::string_view token) const;

  // Forgets the session; an unknown token is ignored.
  void RevokeSession(std::string_view token);

  std::vector<PublicUser> ListUsers() const;
  core::Result<PublicUser> GetPublicUser(std::string_view username) const;

  // Errors: ErrInvalidUsername, ErrPasswordTooShort, ErrInvalidRole, a
  // comment over core::kMaxTextBytes (ErrorKind::kInvalid), ErrUserExists,
  // "failed to hash password: %w" (also for a password over 72 bytes), or the
  // file error. An empty role gives "read"; the name is stored trimmed.
  core::Result<void> CreateUser(const CreateUserRequest& req);

  // Errors: a comment over core::kMaxTextBytes (ErrorKind::kInvalid),
  // ErrUserNotFound, ErrInvalidRole, ErrCannotDeleteAdmin, or the file error.
  // An empty role keeps the role; comment and disabled are replaced.
  core::Result<void> UpdateUser(std::string_view username, const UpdateUserRequest& req);

  // Errors: ErrCannotDeleteSelf (username == actor_username, checked first),
  // ErrUserNotFound, ErrCannotDeleteAdmin, or the file error. The account's
  // sessions end with it.
  core::Result<void> DeleteUser(std::string_view username, std::string_view actor_username);

  // Errors: ErrPasswordTooShort, ErrUserNotFound, ErrWrongPassword ("current
  // password incorrect"; not checked when is_admin), "failed to hash
  // password: %w", or the file error. Every other session of the account ends;
  // keep_token, when it is one of the account's sessions (the one making the
  // change), stays. The old password's check counts in the login throttle
  // like a login of the account from address: ErrLoginThrottled (the
  // seconds to wait in retry_after, when given) while the address or the
  // name has failed too often, ErrLoginBusy when the comparisons are full.
  core::Result<void> ChangePassword(std::string_view username, std::string_view old_password,
                                    std::string_view new_password, bool is_admin, std::string_view keep_token = {},
                                    std::string_view address = {}, std::chrono::seconds* retry_after = nullptr);

 private:
  // The tests' view of the sessions held and of the login throttle
  // (tests/auth/users_access.h).
  friend struct ManagerTestAccess;

  // The time for stored records (local zone) and for expiry tests.
  core::Time Now() const;
  core::Time NowForExpiry() const;
  using UserTable = std::map<std::string, User, std::less<>>;
  // The users file: the accounts as a list, in name order.
  static std::vector<User> ToFile(const UserTable& users);

  void Load(const AdminPasswordSource& admin_password);
  core::Result<void> CreateDefaultAdminLocked(const AdminPasswordSource& admin_password);
  // Applies change to a copy of the table, writes it to the users file and
  // only then makes it the live table; the caller holds the write lock.
  template <class F>
  core::Result<void> CommitLocked(F&& change);
  int CountActiveAdminsLocked() const;
  void DropSessionsLocked(const std::string& username, std::string_view keep_token);
  void PruneExpiredLocked();
  void CleanupLoop(std::stop_token stop);
  // One password comparison through the throttle's gate: ErrLoginBusy when
  // the gate refused, else whether it matched.
  core::Result<bool> Compare(std::string_view hash, std::string_view password);

  const ManagerOptions options_;
  LoginThrottle throttle_;
  host::RecordStore<std::vector<User>> store_;

  mutable std::shared_mutex mu_;
  UserTable users_;
  // Looked up by string_view without building a string. Stored tokens come
  // from the random source, so their first 16 characters (64 bits) spread
  // over the buckets as well as a hash of all 64 would; a token sent by a
  // client only picks the bucket it is compared in.
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      if (s.size() < 16) {
        return std::hash<std::string_view>{}(s);
      }
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + 8, 8);
      std::uint64_t h = (a ^ (b >> 3)) * 0x9E3779B97F4A7C15ULL;
      h ^= b + (h >> 32);
      h *= 0xC2B2AE3D27D4EB4FULL;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  std::unordered_map<std::string, Session, TokenHash, std::equal_to<>> sessions_;
  std::unordered_map<std::string, std::vector<std::string>> user_sessions_;

  std::jthread cleanup_;  // last member: stopped and joined before the others die
};

}  // namespace quenzo::auth

// Loading and saving of the stores, compiled once in users.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::auth::User>>;
