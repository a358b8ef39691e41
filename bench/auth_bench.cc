// Session validation, the check every API request makes, while bcrypt logins
// are in flight. Ours hashes outside the manager's lock, so a validation never
// waits for a login's ~50 ms hash; the reference is the plain design in which
// a login holds the write lock while it hashes.
//
// The measured thread spends its waits blocked, not on the CPU, so the wall
// clock is what tells the two apart under load: those cases are timed in real
// time (their names end in "/real_time", outside the CPU-time ratio table) and
// report "wall_validations_per_s". The idle pair is an ordinary ours/reference
// pair.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/bcrypt.h"
#include "auth/users.h"

namespace auth_bench {
namespace {

using quenzo::auth::Manager;
using quenzo::auth::Session;

constexpr const char* kPassword = "bench-admin-pw";
// Sessions held besides the one validated: a router with a few dozen open
// browser tabs and shell logins.
constexpr int kOtherSessions = 24;

// A users file in a folder of its own, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quenzo-auth-bench-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path File() const { return path_ / "users.json"; }

 private:
  std::filesystem::path path_;
};

// The plain design: one read-write lock, bcrypt under the write lock. Its
// check does the same job as ours: expiry, account state, current role.
class ReferenceStore {
 public:
  explicit ReferenceStore(std::string hash) : hash_(std::move(hash)) { accounts_["admin"] = Account{"full", false}; }

  // The new session's token, or empty when the password is wrong.
  std::string Login(const std::string& password) {
    std::unique_lock lock(mu_);
    if (!quenzo::auth::CheckPassword(hash_, password)) {
      return {};
    }
    auto token = quenzo::auth::NewSessionToken();
    if (!token) {
      return {};
    }
    const auto expires = std::chrono::system_clock::now() + quenzo::auth::kSessionLifetime;
    sessions_.emplace(*token, Session{*token, "admin", "full", quenzo::core::Time::FromSystemClock(expires)});
    return *token;
  }

  // A copy of the session with the account's role, as the request gate needs
  // it. Kept out of line, as ours is, so that the compiler cannot hoist the
  // token's hash out of the benchmark loop.
  [[gnu::noinline]] std::optional<Session> Validate(const std::string& token) const {
    const auto now = quenzo::core::Time::FromSystemClock(std::chrono::system_clock::now());
    std::shared_lock lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end() || it->second.expires_at < now) {
      return std::nullopt;
    }
    auto account = accounts_.find(it->second.username);
    if (account == accounts_.end() || account->second.disabled) {
      return std::nullopt;
    }
    Session copy = it->second;
    copy.role = account->second.role;
    return copy;
  }

 private:
  struct Account {
    std::string role;
    bool disabled = false;
  };
  mutable std::shared_mutex mu_;
  std::string hash_;
  std::unordered_map<std::string, Account> accounts_;
  std::unordered_map<std::string, Session> sessions_;
};

// Runs `login` on n threads until destroyed.
class LoginLoad {
 public:
  template <class F>
  LoginLoad(int n, F login) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, login] {
        while (!stop_.load(std::memory_order_relaxed)) {
          login();
        }
      });
    }
  }
  ~LoginLoad() {
    stop_.store(true);
    for (auto& t : threads_) {
      t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

template <class Validate>
void RunValidations(benchmark::State& state, Validate validate) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!validate()) {
      state.SkipWithError("validation failed");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["wall_validations_per_s"] = static_cast<double>(state.iterations()) / seconds;
}

void ValidateOurs(benchmark::State& state, int logins) {
  BenchDir dir;
  Manager m(dir.File(), [] { return quenzo::core::Result<std::string>(kPassword); });
  for (int i = 0; i < kOtherSessions; ++i) {
    (void)m.Authenticate("admin", kPassword);
  }
  auto session = m.Authenticate("admin", kPassword);
  if (!session) {
    state.SkipWithError("login failed");
    return;
  }
  const std::string token = session->token;
  LoginLoad load(logins, [&m] { (void)m.Authenticate("admin", kPassword); });
  RunValidations(state, [&] {
    const std::string* t = &token;
    benchmark::DoNotOptimize(t);
    return m.ValidateSession(*t).has_value();
  });
}

void ValidateReference(benchmark::State& state, int logins) {
  auto hash = quenzo::auth::HashPassword(kPassword);
  if (!hash) {
    state.SkipWithError("hash failed");
    return;
  }
  ReferenceStore store(*hash);
  for (int i = 0; i < kOtherSessions; ++i) {
    (void)store.Login(kPassword);
  }
  const std::string token = store.Login(kPassword);
  if (token.empty()) {
    state.SkipWithError("login failed");
    return;
  }
  LoginLoad load(logins, [&store] { (void)store.Login(kPassword); });
  RunValidations(state, [&] {
    const std::string* t = &token;
    benchmark::DoNotOptimize(t);
    return store.Validate(*t).has_value();
  });
}

void ValidateIdleOurs(benchmark::State& state) { ValidateOurs(state, 0); }
void ValidateIdleReference(benchmark::State& state) { ValidateReference(state, 0); }
void ValidateBusyOurs(benchmark::State& state) { ValidateOurs(state, 8); }
void ValidateBusyReference(benchmark::State& state) { ValidateReference(state, 8); }

BENCHMARK(ValidateIdleOurs)->Name("auth/validate_0_logins/ours");
BENCHMARK(ValidateIdleReference)->Name("auth/validate_0_logins/reference");
BENCHMARK(ValidateIdleOurs)->Name("auth/validate_0_logins/ours")->UseRealTime();
BENCHMARK(ValidateIdleReference)->Name("auth/validate_0_logins/reference")->UseRealTime();
BENCHMARK(ValidateBusyOurs)->Name("auth/validate_8_logins/ours")->UseRealTime();
BENCHMARK(ValidateBusyReference)->Name("auth/validate_8_logins/reference")->UseRealTime();

}  // namespace
}  // namespace auth_bench
