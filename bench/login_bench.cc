// A real login while 64 clients guess the administrator's password from one
// address, against the same login with nobody guessing. Both go through the
// API server's login endpoint in process (body decoding, the throttle, the
// bcrypt gate, the session, the answer), with the real users manager.
//
// The measured login comes from the owner's usual address, where the
// account has logged in before. Each guesser sends a wrong password, waits
// for the answer and sends the next one, as the 64 clients of a
// browser-driven attack on the LAN would:
// - "login_under_64_guessers": each guesser also waits 1 ms between an
//   answer and its next guess, for the network round trip and the client's
//   own work, which here cost nothing since the guessers are threads of this
//   process;
// - "login_under_64_unpaced_guessers": no pause at all, the worst case. The
//   guessers then spin on the CPU that the measured login needs (a remote
//   attacker's clients would not), so this figure mostly measures the
//   scheduler sharing two cores among 65 busy threads.
// - "login_under_64_guessers_unthrottled": paced as the first, with a
//   throttle that never refuses (only the bcrypt gate left), to show what the
//   counters save: every guess costs a comparison then.
// The reference is the same login with nobody guessing.
//
// Timed by the wall clock (the measured thread waits for the bcrypt gate and
// for the CPU); "median_ms" is the median latency of the measured logins,
// "guesses_per_s" the rate at which the guessers were answered.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "auth/users.h"
#include "auth_server.h"
#include "core/json.h"

namespace login_bench {
namespace {

constexpr const char* kPassword = "bench-admin-pw";
constexpr const char* kOwnerAddress = "192.0.2.10";
constexpr const char* kGuesserAddress = "10.0.0.66";

class BenchDir {
 public:
  BenchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quenzo-login-bench-XXXXXX").string();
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

int Login(quenzo::api::Server& server, const std::string& address, const std::string& password) {
  quenzo::api::Headers headers;
  headers.Add("Content-Type", "application/json");
  quenzo::api::Request req(
      "POST", "/api/auth/login", std::move(headers),
      quenzo::core::json::DumpBody(quenzo::core::json::Value{{"username", "admin"}, {"password", password}}));
  req.remote_addr = address;
  quenzo::api::Response w;
  server.ServeHTTP(req, w);
  return w.status;
}

void RealLogin(benchmark::State& state, int guessers, std::chrono::microseconds pause, bool throttled = true) {
  BenchDir dir;
  quenzo::auth::ManagerOptions manager_options;
  if (!throttled) {
    manager_options.throttle.free_failures = std::numeric_limits<int>::max();
  }
  quenzo::auth::Manager users(
      dir.File(), [] { return quenzo::core::Result<std::string>(kPassword); }, manager_options);
  auto made = quenzo::bench::AuthServer(users);
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  quenzo::api::Server& server = **made;
  if (Login(server, kOwnerAddress, kPassword) != 200) {
    state.SkipWithError("the owner's first login failed");
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> guesses{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < guessers; ++i) {
    flood.emplace_back([&, i] {
      for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        (void)Login(server, kGuesserAddress, "guess-" + std::to_string(i) + "-" + std::to_string(n));
        guesses.fetch_add(1, std::memory_order_relaxed);
        if (pause.count() > 0) {
          std::this_thread::sleep_for(pause);
        }
      }
    });
  }

  std::vector<double> ms;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int status = Login(server, kOwnerAddress, kPassword);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (status != 200) {
      state.SkipWithError("the owner's login was refused");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop.store(true);
  for (auto& t : flood) {
    t.join();
  }
  if (!ms.empty()) {
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
  state.counters["guesses_per_s"] = static_cast<double>(guesses.load()) / seconds;
}

using namespace std::chrono_literals;

void Paced(benchmark::State& state) { RealLogin(state, 64, 1ms); }
void Unpaced(benchmark::State& state) { RealLogin(state, 64, 0us); }
void Unthrottled(benchmark::State& state) { RealLogin(state, 64, 1ms, false); }
void Alone(benchmark::State& state) { RealLogin(state, 0, 0us); }

BENCHMARK(Paced)->Name("auth/login_under_64_guessers/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Alone)->Name("auth/login_under_64_guessers/reference")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Unpaced)->Name("auth/login_under_64_unpaced_guessers/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Alone)->Name("auth/login_under_64_unpaced_guessers/reference")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Unthrottled)
    ->Name("auth/login_under_64_guessers_unthrottled/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Alone)
    ->Name("auth/login_under_64_guessers_unthrottled/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace login_bench
