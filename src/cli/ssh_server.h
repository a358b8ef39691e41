// The SSH command server (default ":2222"): password logins against the
// users manager, interactive shells and single-command exec requests on
// session channels, with an Ed25519 host key kept in the configuration
// folder.
//
// One thread owns each connection and every libssh object of it (libssh
// objects are not thread-safe); each session channel runs on a thread of
// its own, to which the connection thread relays the channel's bytes over a
// socket pair, so a long command never stalls another channel.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cli/listener.h"
#include "cli/server.h"
#include "cli/ssh_host_key.h"

struct ssh_bind_struct;

namespace quenzo::cli {

inline constexpr const char* kDefaultSSHAddr = ":2222";

// The terminal size a pty request asks for: width and height when the
// width is above 20 and the height above 5, else 120 by 40.
std::pair<int, int> PtyRequestSize(int width, int height);
// The size after a window change: the new one under the same rule, else
// the current one.
std::pair<int, int> WindowChangeSize(std::pair<int, int> current, int width, int height);

struct SSHServerOptions {
  ServerOptions server;
  std::filesystem::path host_key = kDefaultHostKeyFile;
};

class SSHServer final : public Listener {
 public:
  // A stopped server; an empty addr is ":2222".
  SSHServer(std::string addr, Accounts& accounts, const Executor& executor, SSHServerOptions options = {});
  ~SSHServer() override;

 protected:
  core::Result<void> Prepare() override;
  core::Error BindError(const std::string& addr, const core::Error& cause) const override;
  void LogListening(const std::string& addr) const override;
  void LogStopped() const override;
  void Serve(int fd, const std::string& peer, std::function<void()> login_done) override;
  // Marks the connection displaced and wakes its thread, which alone may
  // touch its libssh session: the thread tells the client why in the
  // disconnect message and closes at once.
  void Displace(int fd) const override;
  void Ended(int fd) override;

 private:
  class Connection;
  struct Eviction;
  // The connection's mark, made by whichever of Serve and Displace comes
  // first: a connection displaced before its thread has started is told too.
  std::shared_ptr<Eviction> EvictionOf(int fd) const;
  struct BindDeleter {
    void operator()(ssh_bind_struct* b) const;
  };

  Accounts& accounts_;
  const Executor& executor_;
  const SSHServerOptions options_;
  const Clock& clock_;
  const LoginGate gate_;

  std::mutex bind_mu_;  // the current bind and every use of it
  std::shared_ptr<ssh_bind_struct> bind_;

  mutable std::mutex evictions_mu_;                             // taken under the listener's sessions lock
  mutable std::map<int, std::shared_ptr<Eviction>> evictions_;  // by descriptor
};

}  // namespace quenzo::cli
