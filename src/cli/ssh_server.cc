#include "cli/ssh_server.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <thread>

#include "cli/line_editor.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "logging/log_store.h"

namespace quenzo::cli {

namespace {

constexpr std::size_t kRelayChunk = 32 * 1024;

void InitLibSSH() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Closing a connection whose peer's last bytes are still unread sends a
// reset, and a client that writes before it reads then fails on that and
// never reads the disconnect message ahead of it. So the write side is
// closed first and the peer's input read until it closes too, for a second
// at most.
void DrainBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      return;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return;
    }
  }
}

}  // namespace

std::pair<int, int> PtyRequestSize(int width, int height) {
  if (width <= 20 || height <= 5) {
    return {120, 40};
  }
  return {width, height};
}

std::pair<int, int> WindowChangeSize(std::pair<int, int> current, int width, int height) {
  if (width <= 20 || height <= 5) {
    return current;
  }
  return {width, height};
}

void SSHServer::BindDeleter::operator()(ssh_bind_struct* b) const { ssh_bind_free(b); }

struct SSHServer::Eviction {
  Eviction() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Eviction() {
    if (wake >= 0) {
      ::close(wake);
    }
  }
  Eviction(const Eviction&) = delete;
  Eviction& operator=(const Eviction&) = delete;

  std::atomic<bool> displaced{false};
  const int wake;  // readable once displaced
};

// One SSH connection, owned by its thread from the handshake to the close.
class SSHServer::Connection {
 public:
  Connection(SSHServer& server, ssh_session session, std::string peer, std::function<void()> login_done,
             std::shared_ptr<Eviction> eviction)
      : server_(server),
        session_(session),
        peer_(std::move(peer)),
        login_done_(std::move(login_done)),
        eviction_(std::move(eviction)) {}

  ~Connection() {
    for (auto& c : channels_) {
      if (c->relay >= 0) {
        ::shutdown(c->relay, SHUT_RDWR);
      }
    }
    for (auto& c : channels_) {
      Free(*c);
    }
    channels_.clear();
    if (closing_) {
      SettleOutput();
    }
    if (event_ != nullptr) {
      if (watching_wake_) {
        ssh_event_remove_fd(event_, eviction_->wake);
      }
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
    }
    ssh_disconnect(session_);
    ssh_free(session_);
    if (!token_.empty()) {
      server_.accounts_.EndSession(token_);
    }
  }

  void Run() {
    ssh_callbacks_init(&server_cb_);
    server_cb_.userdata = this;
    server_cb_.auth_password_function = &Connection::OnPassword;
    server_cb_.channel_open_request_session_function = &Connection::OnChannelOpen;
    ssh_set_server_callbacks(session_, &server_cb_);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD);

    const auto& policy = server_.options_.server.policy;
    deadline_ = server_.clock_.Now() + policy.deadline;
    // Whole seconds, rounded up.
    long timeout = static_cast<long>(
        std::chrono::ceil<std::chrono::seconds>(std::max(policy.deadline, std::chrono::milliseconds(1))).count());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (!KeyExchange()) {
      return;
    }
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
      return;
    }
    watching_wake_ = ssh_event_add_fd(event_, eviction_->wake, POLLIN, &Connection::OnWake, nullptr) == SSH_OK;
    for (;;) {
      if (Displaced()) {
        return;
      }
      int wait_ms = -1;
      if (!logged_in_) {
        if (refused_ || server_.clock_.Now() >= deadline_) {
          return;
        }
        wait_ms = LoginWaitMs();
      }
      const int rc = ssh_event_dopoll(event_, wait_ms);
      if (rc == SSH_ERROR && !Connected()) {
        return;
      }
      SyncChannels();
      if (!Connected()) {
        return;
      }
    }
  }

 private:
  struct Channel {
    Connection* conn = nullptr;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    int relay = -1;  // the connection thread's end of the socket pair
    int inner = -1;  // the channel thread's end
    std::pair<int, int> size{120, 40};
    std::unique_ptr<FdTerminal> term;
    std::unique_ptr<LineEditor> editor;
    std::thread thread;
    std::atomic<bool> done{false};    // the channel thread has ended
    std::atomic<int> exit_status{0};  // of an exec: 1 when refused or failed
    bool started = false;             // a shell or exec runs
    bool exec = false;
    bool watching = false;     // relay is in the event
    bool paused = false;       // the peer's window is full
    bool relay_ended = false;  // the channel thread's output is all sent
    bool remote_closed = false;
    bool closed = false;  // our close was sent
  };

  // The banner and key exchange, driven here rather than inside libssh so
  // that a displacement ends the wait at once. False ends the connection:
  // a failed handshake without a message.
  bool KeyExchange() {
    ssh_set_blocking(session_, 0);
    for (;;) {
      const int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_OK) {
        break;
      }
      // Checked once our banner is out, so that the client can read the
      // disconnect message that follows it.
      if (rc != SSH_AGAIN || Displaced() || server_.clock_.Now() >= deadline_) {
        return false;
      }
      const short out = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0 ? POLLOUT : 0;
      pollfd p[2] = {{ssh_get_fd(session_), static_cast<short>(POLLIN | out), 0}, {eviction_->wake, POLLIN, 0}};
      if (::poll(p, 2, LoginWaitMs()) < 0 && errno != EINTR) {
        return false;
      }
    }
    ssh_set_blocking(session_, 1);
    return true;
  }

  // The login phase's wait: to its deadline, in steps short enough for a
  // clock that is not the system's.
  int LoginWaitMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - server_.clock_.Now());
    return static_cast<int>(std::clamp<long long>(left.count(), 1, 100));
  }

  // True once displaced while still logging in; the reason is then set for
  // the disconnect that closing the session sends, and nothing new is
  // started. A login that succeeded meanwhile holds no login slot any more
  // and goes on: closing it would only undo a login the client was told of.
  bool Displaced() {
    if (logged_in_ || !eviction_->displaced.load()) {
      return false;
    }
    // The reason is a literal, so its view ends in a terminating zero.
    ssh_session_set_disconnect_message(session_, kDisplacedReason.data());
    closing_ = true;
    return true;
  }

  // libssh writes only once it has seen the socket writable since its last
  // write, and closing drops what it has not written: the disconnect message
  // would be lost right after any answer. So the session is polled until it
  // no longer waits for that (bounded: a peer that never reads loses the
  // message). Whatever arrives meanwhile is refused (closing_).
  void SettleOutput() {
    for (int i = 0; i < 20 && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0 && Connected(); ++i) {
      if (event_ != nullptr) {
        ssh_event_dopoll(event_, 50);
      } else {
        pollfd p{ssh_get_fd(session_), POLLOUT, 0};
        ::poll(&p, 1, 50);
        (void)ssh_handle_key_exchange(session_);  // non-blocking here: handles the poll
      }
    }
  }

  static int OnWake(socket_t fd, int, void*) {
    std::uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    return 0;
  }

  bool Connected() const {
    return ssh_is_connected(session_) != 0 && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  static int OnPassword(ssh_session, const char* user, const char* password, void* userdata) {
    return static_cast<Connection*>(userdata)->Password(user, password);
  }

  // Whether a password may still be taken. Asked where a request is
  // handled as well as at the loop's top: one poll can read a request that
  // arrived after the loop last looked, past the deadline or after a
  // displacement, and such a login must not get in.
  bool LoginOpen() const {
    return !refused_ && !closing_ && !eviction_->displaced.load() && server_.clock_.Now() < deadline_;
  }

  int Password(std::string_view user, std::string_view password) {
    if (logged_in_ || !LoginOpen()) {
      return SSH_AUTH_DENIED;
    }
    ++attempts_;
    auto session = server_.gate_(PeerHost(peer_), user, password);
    if (!session) {
      logging::Log("auth,warning", "SSH login failed for user '%s' from %s: %v", user, peer_, session.error());
      const auto& policy = server_.options_.server.policy;
      server_.clock_.SleepUntil(std::min(server_.clock_.Now() + policy.failure_pause, deadline_));
      if (attempts_ >= policy.attempts) {
        refused_ = true;  // the loop closes the connection
      }
      return SSH_AUTH_DENIED;
    }
    logging::Log("auth,info", "SSH login successful for user '%s' from %s (role: %s)", user, peer_, session->role);
    actor_ = std::move(*session);
    token_ = actor_.token;
    logged_in_ = true;
    login_done_();
    return SSH_AUTH_SUCCESS;
  }

  static ssh_channel OnChannelOpen(ssh_session session, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (!self->logged_in_ || self->closing_) {
      return nullptr;
    }
    auto c = std::make_unique<Channel>();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
      return nullptr;  // skipped; the connection's other channels go on
    }
    c->relay = pair[0];
    c->inner = pair[1];
    ::fcntl(c->relay, F_SETFL, O_NONBLOCK);
    c->ch = ssh_channel_new(session);
    if (c->ch == nullptr) {
      ::close(pair[0]);
      ::close(pair[1]);
      return nullptr;
    }
    c->conn = self;
    ssh_callbacks_init(&c->cb);
    c->cb.userdata = c.get();
    c->cb.channel_data_function = &Connection::OnData;
    c->cb.channel_eof_function = &Connection::OnEof;
    c->cb.channel_close_function = &Connection::OnClose;
    c->cb.channel_pty_request_function = &Connection::OnPty;
    c->cb.channel_pty_window_change_function = &Connection::OnWindowChange;
    c->cb.channel_shell_request_function = &Connection::OnShell;
    c->cb.channel_exec_request_function = &Connection::OnExec;
    c->cb.channel_env_request_function = &Connection::OnEnv;
    c->cb.channel_subsystem_request_function = &Connection::OnSubsystem;
    c->cb.channel_write_wontblock_function = &Connection::OnWontBlock;
    ssh_set_channel_callbacks(c->ch, &c->cb);
    ssh_channel ch = c->ch;
    self->channels_.push_back(std::move(c));
    return ch;
  }

  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    if (is_stderr != 0 || c->relay < 0) {
      return static_cast<int>(len);
    }
    ssize_t n = ::send(c->relay, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // Full: libssh keeps the rest. Gone: nobody reads it any more.
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : static_cast<int>(len);
    }
    return static_cast<int>(n);
  }

  static void OnEof(ssh_session, ssh_channel, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    ::shutdown(c->relay, SHUT_WR);
  }

  static void OnClose(ssh_session, ssh_channel, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    ::shutdown(c->relay, SHUT_WR);
    c->remote_closed = true;
  }

  static int OnPty(ssh_session, ssh_channel, const char*, int width, int height, int, int, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    c->size = PtyRequestSize(width, height);
    if (c->editor) {
      c->editor->SetSize(c->size.first, c->size.second);
    }
    return 0;
  }

  static int OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    c->size = WindowChangeSize(c->size, width, height);
    if (c->editor) {
      c->editor->SetSize(c->size.first, c->size.second);
    }
    return 0;
  }

  static int OnShell(ssh_session, ssh_channel, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    return c->conn->StartChannel(*c, std::nullopt) ? 0 : 1;
  }

  static int OnExec(ssh_session, ssh_channel, const char* command, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    return c->conn->StartChannel(*c, std::string(command != nullptr ? command : "")) ? 0 : 1;
  }

  static int OnEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return 1; }
  static int OnSubsystem(ssh_session, ssh_channel, const char*, void*) { return 1; }

  static int OnWontBlock(ssh_session, ssh_channel, uint32_t, void* userdata) {
    static_cast<Channel*>(userdata)->paused = false;
    return 0;
  }

  static int OnRelay(socket_t, int, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    c->conn->Relay(*c);
    return 0;
  }

  // Starts the shell (no command) or the exec on the channel's thread.
  bool StartChannel(Channel& c, std::optional<std::string> command) {
    if (c.started || closing_) {
      return false;
    }
    c.started = true;
    c.exec = command.has_value();
    c.term = std::make_unique<FdTerminal>(c.inner);
    if (!c.exec) {
      c.editor = std::make_unique<LineEditor>(*c.term, c.size.first, c.size.second);
    }
    Channel* self = &c;
    c.thread = std::thread([this, self, command = std::move(command)] {
      if (command) {
        RunExec(*self, *command);
      } else {
        const auto& opts = server_.options_.server;
        ShellEnv env{server_.accounts_, server_.executor_, server_.clock_, [&opts] { return HostName(opts); }};
        RunShell(*self->editor, env, actor_);
      }
      // The end of output: the relay reads end of input after the rest.
      ::shutdown(self->inner, SHUT_RDWR);
      self->done = true;
    });
    return true;
  }

  void RunExec(Channel& c, const std::string& command) {
    Actor actor = actor_;
    auto role = server_.accounts_.SessionRole(actor.token);
    CommandOutput out;
    if (!role) {
      out = {RedLine("Session ended: " + Printable(role.error().Message())), false, true};
    } else {
      actor.role = std::move(*role);
      out = server_.executor_.Execute(command, actor);  // the quit flag means nothing here
    }
    // Scripts tell a refused or failed command by its exit status; set
    // before the output ends, which is when the status is sent.
    c.exit_status = out.failed ? 1 : 0;
    (void)WriteAll(c.inner, out.text);
  }

  // The channel thread's output to the channel, as far as the peer's window allows.
  void Relay(Channel& c) {
    if (c.relay_ended || c.paused) {
      return;
    }
    const uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) {
      c.paused = true;
      return;
    }
    char buf[kRelayChunk];
    const std::size_t want = std::min<std::size_t>(window, sizeof buf);
    ssize_t n = ::read(c.relay, buf, want);
    if (n > 0) {
      if (ssh_channel_write(c.ch, buf, static_cast<uint32_t>(n)) == SSH_ERROR) {
        c.relay_ended = true;
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    // The channel thread is done and everything it wrote has gone out.
    c.relay_ended = true;
    if (!c.closed && !c.remote_closed) {
      if (c.exec) {
        ssh_channel_request_send_exit_status(c.ch, c.exit_status.load());
      }
      ssh_channel_send_eof(c.ch);
    }
    CloseChannel(c);
  }

  void CloseChannel(Channel& c) {
    if (!c.closed) {
      ssh_channel_close(c.ch);
      c.closed = true;
    }
  }

  // After each poll: relay descriptors in or out of the event, channels
  // closed by the peer before they started, finished channels freed.
  void SyncChannels() {
    for (auto it = channels_.begin(); it != channels_.end();) {
      Channel& c = **it;
      const bool want = c.started && !c.relay_ended && !c.paused;
      if (want && !c.watching) {
        c.watching = ssh_event_add_fd(event_, c.relay, POLLIN, &Connection::OnRelay, &c) == SSH_OK;
      } else if (!want && c.watching) {
        ssh_event_remove_fd(event_, c.relay);
        c.watching = false;
      }
      if (!c.started && c.remote_closed) {
        CloseChannel(c);
        c.relay_ended = true;
      }
      if (c.relay_ended && (!c.started || c.done)) {
        Free(c);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Free(Channel& c) {
    if (c.watching) {
      ssh_event_remove_fd(event_, c.relay);
      c.watching = false;
    }
    if (c.thread.joinable()) {
      c.thread.join();
    }
    if (c.ch != nullptr) {
      ssh_remove_channel_callbacks(c.ch, &c.cb);
      if (!c.closed && Connected()) {
        ssh_channel_close(c.ch);
      }
      ssh_channel_free(c.ch);
      c.ch = nullptr;
    }
    c.editor.reset();
    c.term.reset();
    if (c.relay >= 0) {
      ::close(c.relay);
      c.relay = -1;
    }
    if (c.inner >= 0) {
      ::close(c.inner);
      c.inner = -1;
    }
  }

  SSHServer& server_;
  ssh_session session_;
  const std::string peer_;
  std::function<void()> login_done_;
  const std::shared_ptr<Eviction> eviction_;
  ssh_server_callbacks_struct server_cb_{};
  ssh_event event_ = nullptr;
  bool watching_wake_ = false;
  Clock::time_point deadline_{};
  int attempts_ = 0;
  bool refused_ = false;
  bool closing_ = false;  // displaced: the disconnect is on its way
  bool logged_in_ = false;
  Actor actor_;
  std::string token_;
  std::list<std::unique_ptr<Channel>> channels_;
};

SSHServer::SSHServer(std::string addr, Accounts& accounts, const Executor& executor, SSHServerOptions options)
    : Listener(addr.empty() ? kDefaultSSHAddr : std::move(addr), options.server.listener),
      accounts_(accounts),
      executor_(executor),
      options_(std::move(options)),
      clock_(options_.server.clock != nullptr ? *options_.server.clock : SystemClock()),
      gate_(options_.server.login ? options_.server.login : DirectLogin(accounts)) {
  InitLibSSH();
}

SSHServer::~SSHServer() { Close(); }

core::Result<void> SSHServer::Prepare() {
  auto key = LoadOrCreateHostKey(options_.host_key);
  if (!key) {
    return core::Fail(core::Errorf("failed to load SSH host key: %w", key.error()));
  }
  std::shared_ptr<ssh_bind_struct> bind(ssh_bind_new(), BindDeleter{});
  if (!bind) {
    return core::Fail(core::Error("failed to load SSH host key: cannot make the server settings"));
  }
  bool no = false;
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  // The bind takes the key over.
  if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key->release()) != SSH_OK) {
    return core::Fail(core::Errorf("failed to load SSH host key: %s", ssh_get_error(bind.get())));
  }
  std::lock_guard lock(bind_mu_);
  bind_ = std::move(bind);
  return {};
}

core::Error SSHServer::BindError(const std::string& addr, const core::Error& cause) const {
  return core::Errorf("failed to bind SSH server on %s: %w", addr, cause);
}

void SSHServer::LogListening(const std::string& addr) const {
  logging::Printf("[CLI-SSH] Quenzo SSH server listening on %s", addr);
}

void SSHServer::LogStopped() const { logging::Printf("[CLI-SSH] SSH server stopped"); }

void SSHServer::Serve(int fd, const std::string& peer, std::function<void()> login_done) {
  ssh_session session = ssh_new();
  if (session == nullptr) {
    return;
  }
  // libssh closes its descriptor when the session is freed; the listener
  // keeps the original to end the connection from outside.
  int own = ::dup(fd);
  {
    std::lock_guard lock(bind_mu_);
    if (own < 0 || !bind_ || ssh_bind_accept_fd(bind_.get(), session, own) != SSH_OK) {
      if (own >= 0) {
        ::close(own);
      }
      ssh_free(session);
      return;
    }
  }
  auto eviction = EvictionOf(fd);
  {
    Connection conn(*this, session, peer, std::move(login_done), eviction);
    conn.Run();
  }
  if (eviction->displaced) {
    DrainBeforeClose(fd);
  }
}

std::shared_ptr<SSHServer::Eviction> SSHServer::EvictionOf(int fd) const {
  std::lock_guard lock(evictions_mu_);
  auto& e = evictions_[fd];
  if (!e) {
    e = std::make_shared<Eviction>();
  }
  return e;
}

void SSHServer::Displace(int fd) const {
  auto e = EvictionOf(fd);
  if (e->wake < 0) {
    Listener::Displace(fd);  // no way to wake its thread: closed without a reason
    return;
  }
  e->displaced = true;
  std::uint64_t one = 1;
  (void)!::write(e->wake, &one, sizeof one);
}

void SSHServer::Ended(int fd) {
  std::lock_guard lock(evictions_mu_);
  evictions_.erase(fd);
}

}  // namespace quenzo::cli
