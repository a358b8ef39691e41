/*
 * Runs one Telnet session per accepted connection on top of Listener: login, then the shell, then
 * the end of the account session. The remaining overrides supply the listener's log lines, its
 * bind error and the notice sent to a displaced client.
 */
#include "cli/server.h"

#include <sys/socket.h>

#include "cli/line_editor.h"
#include "cli/output.h"
#include "cli/telnet.h"
#include "logging/log_store.h"

namespace quenzo::cli {

std::string HostName(const ServerOptions& options) {
  std::string name = options.hostname ? options.hostname() : std::string();
  return name.empty() ? std::string("Quenzo") : name;
}

// The base is built first and reads options.listener before options is moved from; clock_ and
// gate_ read options_, so it must stay declared ahead of them.
Server::Server(std::string addr, Accounts& accounts, const Executor& executor, ServerOptions options)
    : Listener(addr.empty() ? kDefaultTelnetAddr : std::move(addr), options.listener),
      accounts_(accounts),
      executor_(executor),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock()),
      gate_(options_.login ? options_.login : DirectLogin(accounts)) {}

// Closed here because virtual calls no longer reach these overrides once the base destructor runs.
Server::~Server() { Close(); }

core::Error Server::BindError(const std::string& addr, const core::Error& cause) const {
  return core::Errorf("failed to bind CLI server on %s: %w", addr, cause);
}

void Server::LogListening(const std::string& addr) const {
  logging::Printf("[CLI] Quenzo CLI server listening on %s (TCP/Telnet)", addr);
}

void Server::LogStopped() const { logging::Printf("[CLI] Telnet CLI server stopped"); }

void Server::Displace(int fd) const {
  // Said before the close. Never blocks the accept loop: a client that
  // does not read loses the line, not the server its time.
  static const std::string line = telnet::EncodeOutput("\n" + RedLine(std::string(kDisplacedReason)));
  (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  Listener::Displace(fd);
}

void Server::Serve(int fd, const std::string& peer, std::function<void()> login_done) {
  telnet::TelnetConn conn(fd);
  LineEditor editor(conn, 120, 40);
  auto actor = TelnetLogin(editor, conn, gate_, options_.policy, clock_, PeerHost(peer));
  // Reported after a failed login as well, before the early return.
  login_done();
  if (!actor) {
    return;
  }
  ShellEnv env{accounts_, executor_, clock_, [this] { return HostName(options_); }};
  // Copied first, since the actor is moved into RunShell, which leaves ending the session to its
  // caller.
  const std::string token = actor->token;
  RunShell(editor, env, std::move(*actor));
  accounts_.EndSession(token);
}

}  // namespace quenzo::cli
