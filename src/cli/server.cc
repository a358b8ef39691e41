#include "cli/server.h"

#include "cli/line_editor.h"
#include "cli/shell_commands.h"
#include "cli/telnet.h"
#include "logging/log_store.h"
#include "system/status.h"

namespace quenzo::cli {

std::string StatusHostName() { return HostNameOr(system::GetStatus()); }

Server::Server(std::string addr, auth::Manager& users, const Executor& executor, ServerOptions options)
    : Listener(addr.empty() ? kDefaultTelnetAddr : std::move(addr), options.listener),
      users_(users),
      executor_(executor),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock()),
      gate_(options_.login ? options_.login : DirectLogin(users)) {}

Server::~Server() { Close(); }

core::Error Server::BindError(const std::string& addr, const core::Error& cause) const {
  return core::Errorf("failed to bind CLI server on %s: %w", addr, cause);
}

void Server::LogListening(const std::string& addr) const {
  logging::Printf("[CLI] Quenzo CLI server listening on %s (TCP/Telnet)", addr);
}

void Server::LogStopped() const { logging::Printf("[CLI] Telnet CLI server stopped"); }

void Server::Serve(int fd, const std::string& peer, std::function<void()> login_done) {
  telnet::TelnetConn conn(fd);
  LineEditor editor(conn, 120, 40);
  auto actor = TelnetLogin(editor, conn, users_, gate_, options_.policy, clock_, PeerHost(peer));
  login_done();
  if (!actor) {
    return;
  }
  ShellEnv env{users_, executor_, clock_, options_.hostname ? options_.hostname : StatusHostName};
  const std::string token = actor->token;
  RunShell(editor, env, std::move(*actor));
  users_.RevokeSession(token);
}

}  // namespace quenzo::cli
