#include "bwtest/component.h"

#include "app/component.h"
#include "auth/users.h"
#include "bwtest/api_handlers.h"
#include "bwtest/manager.h"
#include "bwtest/shell_commands.h"
#include "cli/clock.h"
#include "core/task_group.h"
#include "tools/run_limit.h"

namespace quenzo::bwtest {

namespace {

// A test that is not anonymous logs in like any front end: through the
// login throttle, with the client's address. The session it makes is only
// proof of the password and ends at once.
Authenticator LoginThrough(auth::Manager& users) {
  return [&users](const host::SocketAddress& peer, std::string_view username,
                  std::string_view password) -> core::Result<void> {
    auth::LoginResult login = users.Login(peer.Host(), username, password);
    if (!login.session) {
      return core::Fail(login.session.error());
    }
    users.RevokeSession(login.session->token);
    return {};
  };
}

class BwTestComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "bandwidth test"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    manager_ = std::make_unique<Manager>();
    endpoints_ = std::make_unique<Endpoints>(Endpoints{*manager_, streams_});
    assembly.Provide(*manager_);
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override {
    AddShellCommands(executor, *manager_, cli::SystemClock(), endpoints_->runs);
  }

  void Start(app::Assembly& assembly) override {
    // A test started from the API or the shell counts among the diagnostics at once.
    endpoints_->runs = assembly.Find<tools::RunLimit>();
    if (auto* users = assembly.Find<auth::Manager>()) {
      manager_->SetAuthenticator(LoginThrough(*users));
    }
    manager_->StartServer();
  }

  // The test ends and its live streams close; the server's sessions are
  // no HTTP answers and end at Stop.
  void BeginShutdown() override {
    manager_->StopTest();
    streams_.Close();
  }
  void Stop() override {
    streams_.Close();
    manager_->Stop();
  }

 private:
  std::unique_ptr<Manager> manager_;
  core::TaskGroup streams_;
  std::unique_ptr<Endpoints> endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<BwTestComponent>(); }

}  // namespace quenzo::bwtest
