// norvane-router: the controller daemon. Run names its steps in order, each by
// what it does (docs/ARCHITECTURE.md, "Start-up and shutdown", lists the same
// steps): the options; the signal mask and the allocator; the log store and
// the open-file limit; the areas, built and started in their fixed order
// (their routes held); the command table; the command servers; the API
// server; HTTPS; the HTTP server; the banner; serving, then the areas' work
// that may follow the first answers; the wait for the areas' host work,
// which releases their routes; the wait for a stop
// signal; and shutdown, which stops the listeners and then every area in
// reverse order.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "api/binder.h"
#include "api/server.h"
#include "app/component.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "certs/cert_manager.h"
#include "cli/accounts.h"
#include "cli/executor.h"
#include "cli/server.h"
#include "cli/shell.h"
#include "cli/ssh_server.h"
#include "core/format.h"
#include "daemon/admin_password.h"
#include "daemon/allocator.h"
#include "daemon/areas.h"
#include "daemon/banner.h"
#include "daemon/file_limit.h"
#include "daemon/https_listener.h"
#include "daemon/options.h"
#include "http/listener.h"
#include "http/runtime.h"
#include "logging/log_store.h"
#include "network/interfaces.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "system/status.h"
#include "web/handler.h"

namespace quenzo::daemon {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The initial administrator password, asked for only when the users manager
// must create the default administrator.
core::Result<std::string> InitialAdminPassword() {
  auto admin = ResolveAdminPassword();
  if (!admin) {
    return core::Fail(admin.error());
  }
  if (admin->source == AdminPassword::Source::kGenerated) {
    logging::Printf("[Auth] Generated the initial administrator password; it is stored in %s", kAdminPasswordFile);
  }
  return std::move(admin->password);
}

// ":PORT" of a stored service with a port, else the fallback.
std::string ServiceAddress(const services::Manager& services, std::string_view name, const std::string& fallback) {
  if (auto svc = services.GetService(name); svc && svc->port > 0) {
    return core::Sprintf(":%d", svc->port);
  }
  return fallback;
}

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void ExitNow(int status) {
  logging::Flush();
  std::fflush(stdout);
  std::_Exit(status);
}

// What the daemon itself uses of the areas (the listeners, the API gate):
// a list without it ends the start-up with the error, never a null access.
template <class T>
T& NeedOrExit(const app::Assembly& areas) {
  auto found = areas.Need<T>("the daemon");
  if (!found) {
    logging::Printf("%v", found.error());
    ExitNow(1);
  }
  return found->get();
}

int Run(int argc, char** argv) {
  // The options.
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "norvane-router";
  auto parsed = ParseOptions(argc, argv);
  if (std::holds_alternative<ShowHelp>(parsed)) {
    std::fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  if (auto* err = std::get_if<OptionError>(&parsed)) {
    std::fprintf(stderr, "%s\n%s", err->message.c_str(), UsageText(program).c_str());
    return 2;
  }
  const Options opts = std::get<Options>(parsed);

  // The signal mask and the allocator. Signals are taken by sigwait in this
  // thread only: block them before any other thread exists so that every
  // thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that went away is an error return, not a death

  // A few shared allocator arenas instead of one per busy thread, and large
  // blocks given back when freed, before any thread exists.
  (void)BoundMallocArenas();
  (void)MapLargeBlocks();

  // The log store, before any manager so that their messages are captured,
  // and the open-file limit.
  logging::GetLogger();
  // Client connections are bounded below the open-file limit: the higher it
  // is, the more the listeners may hold.
  if (auto limit = RaiseOpenFileLimit(); !limit) {
    logging::Printf("[HTTP] Cannot raise the open-file limit: %v", limit.error());
  }

  // The listeners' threads and workers start beside the areas' building:
  // they need nothing from the areas.
  std::optional<http::Runtime> runtime_made;
  std::jthread making_runtime([&runtime_made] { runtime_made.emplace(); });

  // The areas, in their fixed order. Their routes are held until their host
  // work has ended: the daemon listens sooner.
  app::Assembly areas;
  areas.HoldRoutes();
  AddAreas(areas,
           {.metadata_path = opts.meta, .admin_password = InitialAdminPassword, .http_addr = ShownAddress(opts.addr)});
  if (auto built = areas.BuildAll(); !built) {
    logging::Printf("%v", built.error());
    ExitNow(1);
  }
  network::Manager& interfaces = NeedOrExit<network::Manager>(areas);
  auth::Manager& users = NeedOrExit<auth::Manager>(areas);
  cli::Accounts& accounts = NeedOrExit<cli::Accounts>(areas);
  services::Manager& services = NeedOrExit<services::Manager>(areas);
  certs::CertManager& certificates = NeedOrExit<certs::CertManager>(areas);
  system::StatusReader& status = NeedOrExit<system::StatusReader>(areas);
  // Every area is built: the wiring that needs areas listed after its own.
  areas.StartAll();

  // The command table: every area adds its own rows.
  cli::Executor executor;
  areas.AddAllCommands(executor);

  // The command servers' addresses: a stored port of the service wins.
  const std::string telnet_addr = ServiceAddress(services, "telnet", opts.cli_addr);
  const std::string ssh_addr = ServiceAddress(services, "ssh", ":2222");

  // The command servers, Telnet-style and SSH: each follows its service's hook
  // (stop, then unless disabled start again on the new port) and starts now
  // on a thread of its own unless its service is disabled.
  cli::ServerOptions cli_options;
  // A shell's every command comes after its login: the login waits for the
  // areas' host work, as their API routes do.
  cli_options.login = [&areas, direct = cli::DirectLogin(accounts)](std::string_view address, std::string_view user,
                                                                    std::string_view password) {
    areas.AwaitReleased();
    return direct(address, user, password);
  };
  cli_options.hostname = [&status] { return status.GetStatus().hostname; };
  cli::Server telnet(telnet_addr, accounts, executor, cli_options);
  cli::SSHServer ssh(ssh_addr, accounts, executor, {.server = cli_options});
  auto command_server_hook = [](cli::Listener& server, const char* error_format) {
    return [&server, error_format](const std::string&, int port, bool disabled) -> core::Result<void> {
      server.Stop();
      if (!disabled) {
        server.SetAddr(core::Sprintf(":%d", port));
        server.StartInBackground([error_format](const core::Error& e) { logging::Printf(error_format, e); });
      }
      return {};
    };
  };
  services.RegisterHook("telnet", command_server_hook(telnet, "[CLI-Telnet] Listener error: %v"));
  services.RegisterHook("ssh", command_server_hook(ssh, "[CLI-SSH] Listener error: %v"));
  for (auto [server, name, error_format] : {std::tuple<cli::Listener*, const char*, const char*>{
                                                &telnet, "telnet", "[CLI-Telnet] Server listener error: %v"},
                                            {&ssh, "ssh", "[CLI-SSH] Server listener error: %v"}}) {
    if (auto svc = services.GetService(name); svc && svc->disabled) {
      continue;
    }
    server->StartInBackground([error_format](const core::Error& e) { logging::Printf(error_format, e); });
  }

  // The API server: the gate over the users and services managers, the
  // routes each area declared, and the web interface for every request that no
  // route takes.
  api::Binder binder;
  if (auto bound = areas.BindAll(binder); !bound) {
    logging::Printf("API server failed: %v", bound.error());
    ExitNow(1);
  }
  api::ServerOptions api_options;
  api_options.validate_session = auth::SessionCheck(users);
  api_options.www_disabled = services::WwwDisabled(services);
  api_options.fs_handler = web::Handler();
  api_options.routes = binder.Take();
  auto api_server = api::Server::NewServer(std::move(api_options));
  if (!api_server) {
    logging::Printf("API server failed: %v", api_server.error());
    ExitNow(1);
  }
  api::Server& api = **api_server;
  // Each request's header passes the server's admission before its body is
  // read, then the whole request its gate and routes.
  const api::Service serve = api.AsService();
  // The listeners' threads, workers and connection bounds; both listeners
  // share them and the one API server.
  making_runtime.join();
  http::Runtime& runtime = *runtime_made;

  // HTTPS follows the www-ssl service: started now when enabled, then
  // restarted or stopped by its hook.
  HttpsListener https(
      runtime,
      [&services] {
        auto svc = services.GetService("www-ssl");
        return svc ? svc->certificate : std::string();
      },
      certificates, serve);
  services.RegisterHook("www-ssl", [&https](const std::string&, int port, bool disabled) -> core::Result<void> {
    https.StartOrRestart(port, disabled);
    return {};
  });
  if (auto svc = services.GetService("www-ssl"); svc && !svc->disabled) {
    https.StartOrRestart(svc->port, false);
  }

  // The HTTP server, with the time-outs of the runtime's limits.
  http::Listener http(runtime, serve);

  // The banner.
  BannerInfo banner{opts.addr, telnet_addr, ssh_addr, opts.meta, std::nullopt};
  if (auto links = interfaces.ListInterfaces()) {
    banner.links.emplace();
    for (const auto& link : *links) {
      banner.links->push_back({link.name, link.type, link.state, link.mtu});
    }
  }
  Out(BannerText(banner));

  // Serving: the HTTP listener; failing to listen or to serve ends the
  // process at once.
  if (auto bound = http.Bind(opts.addr); !bound) {
    logging::Printf("HTTP server failed: %v", bound.error());
    ExitNow(1);
  }
  http.Start([](const core::Error& e) {
    logging::Printf("HTTP server failed: %v", e);
    ExitNow(1);
  });
  // What may follow the first answers starts now (the WireGuard
  // interfaces' bring-up).
  areas.ListeningAll();

  // The wait for the areas' host work: the work they ran beside one
  // another's building (the rule set, the routing, DNS and VRRP daemons)
  // ends, then their held routes and the shells' logins go on.
  areas.AwaitBeside();
  areas.ReleaseRoutes();

  // The wait for a stop signal: the first SIGINT or SIGTERM; later ones stay
  // blocked and are never acted on.
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }

  // Shutdown: the areas' runs for clients (a live ping's stream would hold
  // the drain for the whole grace), the HTTP server with its grace, the
  // services' hooks, HTTPS, the command servers, then every area in reverse
  // order.
  Out("\nShutting down Quenzo Controller gracefully...\n");
  areas.BeginShutdown();
  if (auto stopped = http.Shutdown(kShutdownGrace); !stopped) {
    logging::Printf("Server shutdown error: %v", stopped.error());
  }
  Out("Quenzo Controller stopped.\n");
  // No hook may restart a listener while the listeners are being stopped.
  areas.Stop("services");
  https.Close();
  ssh.Stop();
  telnet.Stop();
  // Background tasks end before the process does; requests that outlived
  // the grace period may still run on the workers, so the process ends
  // without running destructors under them.
  areas.StopAll();
  ExitNow(0);
}

}  // namespace
}  // namespace quenzo::daemon

// Before anything else, even the libraries' initializers: this may start
// the program anew, and the first image then costs only its loading.
namespace {
void StartAnewWhenNeeded(int argc, char** argv, char** envp) {
  quenzo::daemon::StartWithAllocatorTunables(argc, argv, envp);
}
}  // namespace
__attribute__((section(".preinit_array"), used)) static void (*const kStartAnew)(int, char**,
                                                                                 char**) = &StartAnewWhenNeeded;

int main(int argc, char** argv) { return quenzo::daemon::Run(argc, argv); }
