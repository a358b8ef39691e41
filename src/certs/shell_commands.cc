/*
 * Provides the /certificate shell menu. AddShellCommands puts one shared CertificateMenu behind
 * the menu's verbs; each verb checks its arguments, builds a request, calls the store and turns
 * the result or error into coloured output lines. Deletion goes through the certificate operations
 * when the daemon has them. Value suppliers registered at the end list the store's current names
 * for parameters that refer to them by string.
 */
#include "certs/shell_commands.h"

#include <memory>
#include <stop_token>

#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "cli/clock.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"
#include "ops/certificates.h"

namespace quenzo::certs {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The fixed values for key-type, shared by add-ca and add; the usage texts repeat them by hand.
const cli::Values kKeyTypes{.fixed = {"RSA-2048", "RSA-4096", "ECDSA-P256"}};
// Refers to a supplier by its string, which must match the SetSupplier call at the end of
// AddShellCommands.
const cli::Values kCertificateNames{.supplier = "certificates"};

// Owns neither the store, the operations nor the clock, so all of them must outlive the registered
// commands. operations may be null.
struct CertificateMenu {
  CertManager& store;
  ops::CertificateOps* operations;
  std::function<AcmeOptions()> acme_options;
  const cli::Clock& clock;

  std::string Table() const {
    cli::TableWriter t({"#", "NAME", "COMMON-NAME", "TYPE", "ISSUER", "EXPIRES", "SANS"});
    // Read once, so that all rows are judged against the same moment.
    const core::Time now = clock.WallNow();
    int n = 0;
    for (const auto& c : store.ListCertificates()) {
      std::string type = c.is_ca ? core::Sprintf("%sca%s", cli::kCyan, cli::kReset)
                                 : core::Sprintf("%s%s%s", cli::kGreen, Printable(c.type), cli::kReset);
      std::string expires = cli::DateStamp(c.valid_to);
      // The comparison is strict: a certificate is marked only once its last valid moment has
      // passed. The date stays visible beside the mark.
      if (now > c.valid_to) {
        expires = core::Sprintf("%s%s (EXPIRED)%s", cli::kRed, expires, cli::kReset);
      }
      std::string sans;
      // A null list and an empty one end up the same, as "-" in the row.
      if (c.sans) {
        for (const auto& s : *c.sans) {
          if (!sans.empty()) {
            sans += ",";
          }
          sans += Printable(s);
        }
      }
      t.AddRow({core::Sprintf("%d", n++), Printable(c.name), Printable(c.common_name), type, Printable(c.issuer),
                expires, sans.empty() ? "-" : sans});
    }
    return t.Render();
  }

  CommandOutput AddCA(const Args& args) const {
    auto name = args.NonEmpty("name");
    auto cn = args.NonEmpty("common-name");
    // A parameter given with an empty value is treated like a missing one.
    if (!name || !cn) {
      return {
          RedLine("Usage: /certificate add-ca name=<name> common-name=<cn> [days=<days>] "
                  "[key-type=RSA-2048|RSA-4096|ECDSA-P256]")};
    }
    // The default is 3650 days, about ten years, against 365 in Add. organization and country have
    // no shell parameter and stay empty.
    CreateCARequest req{.name = *name,
                        .common_name = *cn,
                        .days = Days(args, 3650),
                        .key_type = args.NonEmpty("key-type").value_or("RSA-2048"),
                        .comment = args.Get("comment")};
    auto made = store.CreateCA(req);
    if (!made) {
      return {ErrorLine("Error: ", made.error())};
    }
    return {GreenLine(core::Sprintf("Certificate Authority %q created successfully.", made->name))};
  }

  CommandOutput Add(const Args& args) const {
    auto name = args.NonEmpty("name");
    auto cn = args.NonEmpty("common-name");
    if (!name || !cn) {
      return {
          RedLine("Usage: /certificate add name=<name> common-name=<cn> [ca=<ca_name>] [sans=<san1,san2>] "
                  "[days=<days>] [key-type=...]")};
    }
    std::vector<std::string> sans;
    const std::string list = args.Get("sans");
    std::size_t start = 0;
    // The bound is <= so that the piece after the last comma is visited too. For "a, b," (size 5)
    // the pieces are "a", " b" trimmed to "b", and an empty one at start 5, which is dropped;
    // start is then 6 and the loop ends. An empty list makes one pass and adds nothing.
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) {
        end = list.size();
      }
      auto piece = core::TrimSpace(std::string_view(list).substr(start, end - start));
      if (!piece.empty()) {
        sans.emplace_back(piece);
      }
      start = end + 1;
    }
    // is_server is fixed to true, as the command has no parameter for a client certificate.
    // Without ca=, ca_name is empty.
    CreateCertRequest req{.name = *name,
                          .common_name = *cn,
                          .ca_name = args.Get("ca"),
                          .sans = std::move(sans),
                          .days = Days(args, 365),
                          .key_type = args.NonEmpty("key-type").value_or("RSA-2048"),
                          .is_server = true,
                          .comment = args.Get("comment")};
    auto made = store.CreateCertificate(req);
    if (!made) {
      return {ErrorLine("Error: ", made.error())};
    }
    return {GreenLine(
        core::Sprintf("Certificate %q created successfully (Issuer: %s).", made->name, Printable(made->issuer)))};
  }

  CommandOutput Issue(const Args& args, std::stop_token stop) const {
    auto domain = args.NonEmpty("domain");
    auto email = args.NonEmpty("email");
    if (!domain || !email) {
      return {
          RedLine("Usage: /certificate issue-letsencrypt domain=<domain> email=<email> [name=<name>] "
                  "[staging=yes|no]")};
    }
    // Without name= the domain doubles as the certificate's name, so it then has to satisfy the
    // store's naming rule.
    LetsEncryptRequest req{.name = args.NonEmpty("name").value_or(*domain),
                           .domain = *domain,
                           .email = *email,
                           .staging = cli::IsYes(args.Get("staging")),
                           .comment = args.Get("comment")};
    // Asked for at each issue, so a supplier that reads the environment sees its present state. An
    // empty function falls back to the same source.
    const AcmeOptions options = acme_options ? acme_options() : AcmeOptions::FromEnvironment();
    // The wait ends at kIssueTimeout or when stop is requested, whichever comes first.
    auto issued = store.IssueLetsEncrypt(IssueContext::WithTimeout(kIssueTimeout, std::move(stop)), req, options);
    if (!issued) {
      return {ErrorLine("Let's Encrypt Error: ", issued.error())};
    }
    return {GreenLine(core::Sprintf("Let's Encrypt certificate %q issued successfully!", issued->name))};
  }

  CommandOutput Export(const Args& args) const {
    if (args.positional.empty()) {
      return {RedLine("Usage: /certificate export <name>")};
    }
    auto pem = store.ExportPEM(args.First());
    if (!pem) {
      return {ErrorLine("Error: ", pem.error())};
    }
    // The private key is printed as plain PEM, so the kFull access set on the menu also decides
    // who can read keys.
    return {"----- CERTIFICATE -----\n" + pem->cert_pem + "\n" + "----- PRIVATE KEY -----\n" + pem->key_pem + "\n"};
  }

  CommandOutput Remove(const Args& args) const {
    if (args.positional.empty()) {
      return {RedLine("Usage: /certificate remove <name>")};
    }
    const std::string name = args.First();
    // Prefers the operations, which refuse to delete a certificate that the enabled www-ssl
    // service uses. The store's own call knows nothing of services and serves when there are none.
    auto done = operations != nullptr ? operations->DeleteCertificate(name) : store.DeleteCertificate(name);
    if (!done) {
      // Only this refusal gets its own wording; other errors, such as a failed save, are shown as
      // they come.
      if (done.error().Is(ops::ErrCertificateInUse())) {
        return {RedLine("Cannot remove certificate: actively used by enabled www-ssl service")};
      }
      return {ErrorLine("Error: ", done.error())};
    }
    return {GreenLine(core::Sprintf("Certificate %s removed.", Printable(name)))};
  }

  // Missing, unreadable and non-positive values yield the fallback without an error: in AddCA,
  // days=0 gives 3650. Large values are capped before the cast to int, so 2000000 becomes 1000000.
  static int Days(const Args& args, int fallback) {
    auto days = cli::ParseInt(args.Get("days"));
    if (!days || *days < 1) {
      return fallback;
    }
    return *days > 1'000'000 ? 1'000'000 : static_cast<int>(*days);
  }
};

}  // namespace

void AddShellCommands(cli::Executor& executor, ShellDeps deps) {
  // The lambdas below each hold a copy of this pointer, which keeps the menu alive after this
  // function returns.
  auto menu = std::make_shared<CertificateMenu>(
      CertificateMenu{deps.store, deps.operations, std::move(deps.acme_options), deps.clock});
  // Adapts a member function that needs only the arguments to the table's call form, dropping the
  // request. Issue is wired separately because it takes the request's stop token.
  auto run = [menu](CommandOutput (CertificateMenu::*verb)(const Args&) const) {
    return [menu, verb](const CommandRequest&, const Args& args) { return ((*menu).*verb)(args); };
  };
  executor.table()
      .Add(
          cli::MenuRow(
              {{"certificate", {"certificates"}}},
              {
                  .print = [menu](const CommandRequest&) { return CommandOutput{menu->Table()}; },
                  .verbs =
                      {
                          {.word =
                               {.word = "add-ca",
                                .params = {{"name"}, {"common-name"}, {"days"}, {"key-type", kKeyTypes}, {"comment"}}},
                           .run = run(&CertificateMenu::AddCA)},
                          {.word =
                               {
                                   .word = "add",
                                   .params =
                                       {{"name"}, {"common-name"}, {"ca", {.supplier = "certificate-authorities"}}, {"sans"}, {"days"}, {"key-type", kKeyTypes}, {"comment"}}},
                           .run = run(&CertificateMenu::Add)},
                          {.word =
                               {
                                   .word = "issue-letsencrypt",
                                   .params =
                                       {{"domain"}, {"email"}, {"name"}, {"staging", {.fixed = {"yes", "no"}}}, {"comment"}}},
                           // Ctrl-C ends the wait for the CA.
                           .run = [menu](const CommandRequest& req,
                                         const Args& args) { return menu->Issue(args, req.stop); }},
                          {.word = {.word = "export", .values = kCertificateNames},
                           .run = run(&CertificateMenu::Export)},
                          {.word = cli::RemoveWord({}, kCertificateNames), .run = run(&CertificateMenu::Remove)},
                      },
                  .usage = "Usage: /certificate [print|add-ca|add|issue-letsencrypt|export|remove]",
                  .access = cli::Access::kFull,
                  .denied = "Permission denied: admin role required to manage certificates",
                  .help = {{.order = 8000,
                            .path = "/certificate",
                            .description = "Certificates (print, add-ca, add, issue-letsencrypt, export, remove)"}},
                  .interruptible = true,
              }));
  // Takes the address of the manager itself, not of deps, which is gone when this function returns
  // while the suppliers live on.
  CertManager* store = &deps.store;
  // The outer call fixes the filter; the inner function lists the store at each request, so new
  // and deleted certificates show up at once. Moving the names out is fine because
  // ListCertificates returns its own vector.
  auto names = [store](bool ca_only) {
    return [store, ca_only]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> out;
      for (auto& c : store->ListCertificates()) {
        if (!ca_only || c.is_ca) {
          out.push_back(std::move(c.name));
        }
      }
      return out;
    };
  };
  // The first name serves export and remove, the second the ca parameter of add, which offers CA
  // certificates only.
  executor.SetSupplier("certificates", names(false));
  executor.SetSupplier("certificate-authorities", names(true));
}

}  // namespace quenzo::certs
