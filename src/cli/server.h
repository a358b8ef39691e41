// The Telnet-style command server: a plain TCP port (default ":8282") whose
// connections each get a line editor over the Telnet layer, a login of at
// most three tries against the users manager, and then the shell.
#pragma once

#include <functional>
#include <string>

#include "cli/listener.h"
#include "cli/shell.h"

namespace quenzo::cli {

inline constexpr const char* kDefaultTelnetAddr = ":8282";

// What both command servers take besides their address and managers.
struct ServerOptions {
  // The password check; unset: Accounts::Login.
  LoginGate login;
  LoginPolicy policy;
  ListenerOptions listener;
  // The host name for the banner and prompt; unset: "Quenzo".
  std::function<std::string()> hostname;
  // Null: the system clocks.
  const Clock* clock = nullptr;
};

class Server final : public Listener {
 public:
  // A stopped server; an empty addr is ":8282".
  Server(std::string addr, Accounts& accounts, const Executor& executor, ServerOptions options = {});
  ~Server() override;

 protected:
  core::Error BindError(const std::string& addr, const core::Error& cause) const override;
  void LogListening(const std::string& addr) const override;
  void LogStopped() const override;
  void Serve(int fd, const std::string& peer, std::function<void()> login_done) override;
  void Displace(int fd) const override;

 private:
  Accounts& accounts_;
  const Executor& executor_;
  const ServerOptions options_;
  const Clock& clock_;
  const LoginGate gate_;
};

// The host name of a server's options, or "Quenzo".
std::string HostName(const ServerOptions& options);

}  // namespace quenzo::cli
