// The bandwidth-test manager: the daemon's one bandwidth-test server and one
// client, the server's settings (bwtest.json, through the record store) and
// the in-memory history of finished tests. The API and the command shell
// share it, so a test started from one is the current test of the other.
//
// Life cycle: the constructor reads the settings; StartServer (once the
// daemon can check logins) starts the server when enabled; Stop at shutdown
// ends a running test, then the server. Locks: mu_ over the settings and the
// history, never held across a test; the server and client lock themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "bwtest/client.h"
#include "bwtest/records.h"
#include "bwtest/server.h"
#include "core/error.h"
#include "host/record_store.h"

namespace quenzo::bwtest {

inline constexpr const char* kDefaultConfigFile = "/etc/norvane-router/bwtest.json";
inline constexpr std::size_t kMaxHistory = 50;

// The settings without a readable file: enabled on 0.0.0.0 port 2000,
// anonymous tests allowed, the limits at their defaults.
ServerConfig DefaultServerConfig();

class Manager {
 public:
  // Reads the settings file (empty path: kDefaultConfigFile). A file
  // replaces the defaults as a whole: a key it lacks reads as false, 0 or
  // empty. Port 0 or less becomes 2000 and an empty address "0.0.0.0" for
  // the server; the file is not written.
  explicit Manager(std::filesystem::path config_path = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // How the server checks the credentials of a test when anonymous tests
  // are refused; set before StartServer.
  void SetAuthenticator(Authenticator auth);
  // Starts the server when enabled; a failure is logged and leaves it
  // stopped.
  void StartServer();

  // Saves the new settings and has the server take them (Server::
  // Reconfigure). A server that cannot (its address or port refused) keeps
  // running as it was, the file is put back and the error returned: the
  // status always shows what is stored.
  core::Result<void> SetServerConfig(ServerConfig config);
  ServerStatus GetServerStatus() const;

  // hold is kept until the test has ended.
  core::Result<void> StartTest(SessionRequest request, std::shared_ptr<void> hold = nullptr);
  void StopTest();
  // Waits until no test runs, until the time or stop; whether none runs.
  bool WaitTestEnd(std::stop_token stop, std::chrono::steady_clock::time_point until) const;
  // The current or last test; a finished test with a summary enters the
  // history the first time it is read here.
  TestStatus GetTestStatus();
  std::vector<HistoricalTestRecord> GetHistory() const;
  SampleQueue& SubscribeClient() { return client_.Subscribe(); }

  // Shutdown: the test, then the server.
  void Stop();

  Server& server() { return server_; }

 private:
  mutable std::mutex mu_;
  host::RecordStore<ServerConfig> store_;
  ServerConfig config_;
  Server server_;
  Client client_;
  std::vector<HistoricalTestRecord> history_;  // newest first
};

}  // namespace quenzo::bwtest

// Loading and saving of the stores, compiled once in manager.cc.
extern template class quenzo::host::RecordStore<quenzo::bwtest::ServerConfig>;
