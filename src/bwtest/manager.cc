/*
 * Joins one bandwidth-test server and one client with the server's stored settings and a short
 * history of results. Construction loads the settings and hands them to the server, which listens
 * only after StartServer. Tests pass straight to the client without taking mu_. Their results come
 * back through GetTestStatus, the one place that adds to the history, while settings and history
 * share mu_.
 */
#include "bwtest/manager.h"

#include <algorithm>
#include <utility>

#include "bwtest/protocol.h"
#include "core/format.h"
#include "host/net_socket.h"
#include "host/record_store_impl.h"
#include "logging/log_store.h"

namespace quenzo::bwtest {

namespace {

// The defaults the server itself uses for a port or address left unset.
ServerConfig ForServer(ServerConfig c) {
  if (c.port <= 0) {
    c.port = kDefaultPort;
  }
  if (c.listen_addr.empty()) {
    c.listen_addr = "0.0.0.0";
  }
  return c;
}

ServerConfig LoadConfig(host::RecordStore<ServerConfig>& store) {
  // Starts from an empty record, not from DefaultServerConfig, so a key the file lacks does not
  // inherit a default such as enabled.
  ServerConfig from_file{};
  if (store.Load(from_file).loaded()) {
    return from_file;
  }
  return DefaultServerConfig();
}

}  // namespace

ServerConfig DefaultServerConfig() {
  return ServerConfig{.enabled = true, .port = kDefaultPort, .listen_addr = "0.0.0.0", .allow_anonymous = true};
}

// config_ is read through store_ and server_ is built from config_, so the three must stay
// declared in that order. config_ keeps the values as read; only the server's copy has its gaps
// filled.
Manager::Manager(std::filesystem::path config_path)
    : store_(config_path.empty() ? std::filesystem::path(kDefaultConfigFile) : std::move(config_path),
             {.mode = 0644, .source = "[BwTestManager] "}),
      config_(LoadConfig(store_)),
      server_(ForServer(config_)) {
  history_.reserve(kMaxHistory);
}

Manager::~Manager() { Stop(); }

void Manager::SetAuthenticator(Authenticator auth) { server_.SetAuthenticator(std::move(auth)); }

void Manager::StartServer() {
  std::lock_guard lock(mu_);
  const ServerConfig c = ForServer(config_);
  if (!c.enabled) {
    return;
  }
  if (auto started = server_.Start(); !started) {
    logging::Printf("[BwTestManager] Warning: failed to start server on port %d: %v", c.port, started.error());
  }
}

core::Result<void> Manager::SetServerConfig(ServerConfig config) {
  std::lock_guard lock(mu_);
  // Filled in before the commit, so a request with port 0 is stored as 2000.
  config = ForServer(std::move(config));
  // Saved first, then served: a server that cannot take the settings puts
  // the file back and keeps running as it was, so what is stored is what
  // runs.
  return store_.CommitApplying(
      config_,
      [&](ServerConfig& next) -> core::Result<void> {
        next = config;
        return {};
      },
      [&](const ServerConfig& next) { return server_.Reconfigure(ForServer(next)); });
}

ServerStatus Manager::GetServerStatus() const { return server_.Status(); }

core::Result<void> Manager::StartTest(SessionRequest request, std::shared_ptr<void> hold) {
  return client_.Run(std::move(request), std::move(hold));
}

void Manager::StopTest() { client_.Stop(); }

bool Manager::WaitTestEnd(std::stop_token stop, std::chrono::steady_clock::time_point until) const {
  return client_.WaitEnded(std::move(stop), until);
}

TestStatus Manager::GetTestStatus() {
  TestStatus st = client_.GetStatus();
  if (st.running || !st.summary || st.session_id.empty()) {
    return st;
  }
  // Two callers can arrive with the same finished test; looking up the id and inserting under one
  // lock lets only the first add it.
  std::lock_guard lock(mu_);
  const bool known = std::any_of(history_.begin(), history_.end(),
                                 [&](const HistoricalTestRecord& h) { return h.id == st.session_id; });
  if (!known) {
    history_.insert(history_.begin(), HistoricalTestRecord{.id = st.session_id,
                                                           .target = host::JoinHostPort(st.target, st.port),
                                                           .protocol = st.protocol,
                                                           .direction = st.direction,
                                                           .timestamp = st.start_time,
                                                           .summary = *st.summary});
    // With 50 records held, the insert at the front makes 51 and this drops the oldest, at the
    // back.
    if (history_.size() > kMaxHistory) {
      history_.resize(kMaxHistory);
    }
  }
  return st;
}

std::vector<HistoricalTestRecord> Manager::GetHistory() const {
  std::lock_guard lock(mu_);
  return history_;
}

void Manager::Stop() {
  // The client goes first because its test may run against this very server, and waiting lets it
  // finish while the server is still up.
  client_.StopAndWait();
  server_.Stop();
}

}  // namespace quenzo::bwtest

// The header declares this instantiation extern, so without this line users of the store would
// fail to link.
template class quenzo::host::RecordStore<quenzo::bwtest::ServerConfig>;
