/*
 * Puts the management services on the command shell as one menu that prints the table, switches
 * entries on or off and sets their port, state and certificate. AddShellCommands builds one
 * ServiceMenu and shares it between the print, state and set handlers, which the executor keeps
 * after the call returns. Reads come straight from the manager, while writes go through the
 * certificate operations when these were given. The menu holds the manager and the operations by
 * reference and pointer, so both must outlive those handlers.
 */
#include "services/shell_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "ops/certificates.h"
#include "services/services.h"

namespace quenzo::services {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The word "services" must match the supplier name registered at the end of AddShellCommands,
// since that string is the only link between them.
const cli::Values kServiceNames{.supplier = "services"};

struct ServiceMenu {
  Manager& services;
  ops::CertificateOps* operations;
  std::string http_addr;

  CommandOutput Table() const {
    cli::TableWriter t({"NAME", "PORT", "DISABLED", "CERTIFICATE", "COMMENT"});
    for (const auto& s : services.ListServices()) {
      // Printable is applied to the stored text alone and the colour codes are put round its
      // result, so it never sees the escape codes. An entry without a certificate shows "-".
      t.AddRow({Printable(s.name), core::Sprintf("%d", s.port),
                s.disabled ? core::Sprintf("%syes%s", cli::kRed, cli::kReset)
                           : core::Sprintf("%sno%s", cli::kGreen, cli::kReset),
                s.certificate.empty() ? std::string("-")
                                      : core::Sprintf("%s%s%s", cli::kCyan, Printable(s.certificate), cli::kReset),
                Printable(s.comment)});
    }
    std::string out = t.Render();
    if (!http_addr.empty()) {
      out +=
          cli::YellowLine(core::Sprintf("www: the web interface and API listen on %s; www's port is not used by "
                                        "that listener.",
                                        Printable(http_addr)));
    }
    return {std::move(out)};
  }

  CommandOutput SetState(const std::string& name, bool enabled) const {
    // The shell speaks of enabled and the services of disabled, so the flag is inverted on the
    // way: "enable" arrives as true and is passed on as false.
    auto done =
        operations != nullptr ? operations->SetServiceState(name, !enabled) : services.SetServiceState(name, !enabled);
    if (!done) {
      return {ErrorLine("Error: ", done.error())};
    }
    return {GreenLine(core::Sprintf(enabled ? "Service %s enabled." : "Service %s disabled.", Printable(name)))};
  }

  CommandOutput Set(const Args& args) const {
    if (args.positional.empty()) {
      return {RedLine("Usage: /ip service set <name> [port=<port>] [disabled=yes|no] [certificate=<cert_name>]")};
    }
    // The name stays as typed: the manager resolves aliases itself, so "https" reaches the www-ssl
    // entry while the replies still say "https".
    const std::string name = args.First();
    auto current = services.GetService(name);
    if (!current) {
      return {RedLine(core::Sprintf("Service %q not found", name))};
    }
    // SetService takes a port and a state on every call, so words left out are filled from the
    // entry just read.
    int port = current->port;
    // The range is tested before the cast, so only values that fit an int reach it. With 22
    // stored, port=2222 gives 2222, while port=70000, port=0 or a missing port keeps 22 without an
    // error; the reply shows the port passed on.
    if (auto p = cli::ParseInt(args.Get("port")); p && *p >= 1 && *p <= 65535) {
      port = static_cast<int>(*p);
    }
    bool disabled = current->disabled;
    if (args.Has("disabled")) {
      disabled = cli::IsYes(args.Get("disabled"));
    }
    // Without the word the stored name is passed back, which keeps it; a present but empty value
    // reaches the manager as an empty name and clears the certificate.
    std::string certificate = args.Has("certificate") ? args.Get("certificate") : current->certificate;
    auto done = operations != nullptr ? operations->SetService(name, port, disabled, certificate)
                                      : services.SetService(name, port, disabled, certificate);
    if (!done) {
      return {ErrorLine("Error: ", done.error())};
    }
    return {GreenLine(core::Sprintf("Service %s updated (port=%d, disabled=%t, certificate=%q).", Printable(name), port,
                                    disabled, certificate))};
  }
};

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& services, ops::CertificateOps* operations,
                      std::string http_addr) {
  auto menu = std::make_shared<ServiceMenu>(ServiceMenu{services, operations, std::move(http_addr)});
  // Services are switched, never removed.
  std::vector<cli::Verb> verbs =
      cli::RecordStateVerbs("/ip service", "<name>", kServiceNames, nullptr,
                            [menu](const std::string& name, bool enabled) { return menu->SetState(name, enabled); });
  verbs.push_back({.word = {.word = "set",
                            .params = {{"port"},
                                       {"disabled", {.fixed = {"yes", "no"}}},
                                       {"certificate", {.supplier = "certificates"}}},
                            .values = kServiceNames},
                   .run = [menu](const CommandRequest&, const Args& args) { return menu->Set(args); }});
  executor.table().Add(
      cli::MenuRow({{"ip"}, {"service", {"services"}}},
                   {
                       .print = [menu](const CommandRequest&) { return menu->Table(); },
                       .verbs = std::move(verbs),
                       .usage = "Usage: /ip service [print|enable|disable|set]",
                       .access = cli::Access::kFull,
                       .denied = "Permission denied: admin role required to manage services",
                       .help = {{.order = 2070,
                                 .level = 2,
                                 .path = "/ip service",
                                 .description = "Management services: Telnet, SSH, Web (print, enable, disable, set)"}},
                   }));
  Manager* svc = &services;
  executor.SetSupplier("services",
                       [svc]() -> std::optional<std::vector<std::string>> {
                         std::vector<std::string> names;
                         // ListServices returns a vector of its own, so moving the names out
                         // leaves the manager's table untouched.
                         for (auto& s : svc->ListServices()) {
                           names.push_back(std::move(s.name));
                         }
                         return names;
                       },
                       {"www", "www-ssl", "telnet", "ssh"});
}

}  // namespace quenzo::services
