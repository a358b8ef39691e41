// /certificate: the certificate store. Printing is open to every user;
// every change, and the export of a private key, needs the role "full".
#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "cli/args.h"
#include "cli/output.h"
#include "cli/shell_commands.h"
#include "core/format.h"
#include "core/strings.h"
#include "services/services.h"

namespace quenzo::cli {

namespace {

// The state behind the /certificate row, shared by every run of its handler. The store and the
// clock are held by reference and must outlive the row; services may be null and acme_options may
// be empty, and the methods using them check for that. Handle picks the method, and the role check
// there covers every method that changes or exports something.
struct CertificateMenu {
  certs::CertManager& store;
  services::Manager* services;
  std::function<certs::AcmeOptions()> acme_options;
  const Clock& clock;

  std::string Table() const {
    TableWriter t({"#", "NAME", "COMMON-NAME", "TYPE", "ISSUER", "EXPIRES", "SANS"});
    // Read once, so that all rows are judged against the same moment.
    const core::Time now = clock.WallNow();
    int n = 0;
    for (const auto& c : store.ListCertificates()) {
      std::string type =
          c.is_ca ? core::Sprintf("%sca%s", kCyan, kReset) : core::Sprintf("%s%s%s", kGreen, Printable(c.type), kReset);
      std::string expires = DateStamp(c.valid_to);
      // A certificate is marked only after its end time has passed, not at that very instant.
      if (now > c.valid_to) {
        expires = core::Sprintf("%s%s (EXPIRED)%s", kRed, expires, kReset);
      }
      std::string sans;
      if (c.sans) {
        for (const auto& s : *c.sans) {
          if (!sans.empty()) {
            sans += ",";
          }
          sans += Printable(s);
        }
      }
      // The number is the position in this listing, from 0. Export and remove take the name, not
      // this number.
      t.AddRow({core::Sprintf("%d", n++), Printable(c.name), Printable(c.common_name), type, Printable(c.issuer),
                expires, sans.empty() ? "-" : sans});
    }
    return t.Render();
  }

  CommandOutput AddCA(const Args& args) const {
    auto name = args.NonEmpty("name");
    auto cn = args.NonEmpty("common-name");
    // NonEmpty treats "name=" like a missing name, so a blank value also ends in the usage line.
    if (!name || !cn) {
      return {
          RedLine("Usage: /certificate add-ca name=<name> common-name=<cn> [days=<days>] "
                  "[key-type=RSA-2048|RSA-4096|ECDSA-P256]")};
    }
    // A blank or missing key-type becomes RSA-2048 here; any other text goes to the store as
    // typed, and a refusal comes back as the error below.
    certs::CreateCARequest req{.name = *name,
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
    // Splits at commas and drops empty pieces: "a,,b" gives a and b. The last piece sets end to
    // the size, so start becomes size + 1 and the loop ends; with "<=" an empty list takes one
    // harmless pass and adds nothing.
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
    // Without ca= the ca_name is empty and the store decides what that means. The sans list is
    // moved from and must not be used after this.
    certs::CreateCertRequest req{.name = *name,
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

  CommandOutput Issue(const Args& args) const {
    auto domain = args.NonEmpty("domain");
    auto email = args.NonEmpty("email");
    if (!domain || !email) {
      return {
          RedLine("Usage: /certificate issue-letsencrypt domain=<domain> email=<email> [name=<name>] "
                  "[staging=yes|no]")};
    }
    // The certificate is named after the domain unless name= says otherwise. Staging needs an
    // explicit yes or true; any other value, or none, leaves it off.
    certs::LetsEncryptRequest req{.name = args.NonEmpty("name").value_or(*domain),
                                  .domain = *domain,
                                  .email = *email,
                                  .staging = IsYes(args.Get("staging")),
                                  .comment = args.Get("comment")};
    // Asked for at each issue rather than kept, so a change in the supplied options takes effect
    // with the next command. The environment is used only when no supplier was given.
    const certs::AcmeOptions options = acme_options ? acme_options() : certs::AcmeOptions::FromEnvironment();
    // Runs inside the handler, so the command answers only once this returns; the context carries
    // kIssueTimeout as its time limit.
    auto issued = store.IssueLetsEncrypt(certs::IssueContext::WithTimeout(certs::kIssueTimeout), req, options);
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
    // The answer holds the private key as plain text, which is why Handle must check the role
    // before it gets here.
    return {"----- CERTIFICATE -----\n" + pem->cert_pem + "\n" + "----- PRIVATE KEY -----\n" + pem->key_pem + "\n"};
  }

  CommandOutput Remove(const Args& args) const {
    if (args.positional.empty()) {
      return {RedLine("Usage: /certificate remove <name>")};
    }
    const std::string name = args.First();
    // A certificate that the enabled www-ssl service uses must stay. Names are compared without
    // regard to case, so "Web" is refused when the service holds "web". A disabled service does
    // not block the removal, and without a services manager the check is skipped.
    if (services != nullptr) {
      auto ssl = services->GetService(services::kServiceWWWSSL);
      if (ssl && !ssl->disabled && core::EqualFoldASCII(ssl->certificate, name)) {
        return {RedLine("Cannot remove certificate: actively used by enabled www-ssl service")};
      }
    }
    if (auto r = store.DeleteCertificate(name); !r) {
      return {ErrorLine("Error: ", r.error())};
    }
    return {GreenLine(core::Sprintf("Certificate %s removed.", Printable(name)))};
  }

  // Reads days= with a fallback for a missing, unreadable or non-positive value: "days=0" and
  // "days=abc" both give the fallback. Larger values are capped at 1'000'000 before the cast,
  // since an int64 such as 5000000000 would not fit an int.
  static int Days(const Args& args, int fallback) {
    auto days = ParseInt(args.Get("days"));
    if (!days || *days < 1) {
      return fallback;
    }
    return *days > 1'000'000 ? 1'000'000 : static_cast<int>(*days);
  }

  CommandOutput Handle(const CommandRequest& req) const {
    // Printing comes before the role check because every user may do it; an empty command prints
    // too. Any new verb that changes something belongs below the check.
    if (req.words.empty() || req.words[0] == "print" || req.words[0] == "pr") {
      return {Table()};
    }
    if (auto refused = req.Refused()) {
      return {*refused};
    }
    const std::string verb = core::ToLowerASCII(req.words[0]);
    // Dropping the verb with subspan(1) relies on the empty case having been answered above.
    const Args args = ParseArgs(req.words.subspan(1));
    if (verb == "add-ca") {
      return AddCA(args);
    }
    if (verb == "add") {
      return Add(args);
    }
    if (verb == "issue-letsencrypt") {
      return Issue(args);
    }
    if (verb == "export") {
      return Export(args);
    }
    if (verb == "remove" || verb == "rem" || verb == "delete") {
      return Remove(args);
    }
    return {RedLine("Usage: /certificate [print|add-ca|add|issue-letsencrypt|export|remove]")};
  }
};

}  // namespace

// Builds the row for the menu path and, when there is a certificate manager, gives it a handler
// and the two name suppliers for Tab. Without a manager the row has no handler and answers its
// unavailable text instead.
void RegisterCertificateCommands(Executor& executor, const ShellManagers& m) {
  CommandRow row{.path = {{"certificate", {"certificates"}}},
                 .access = Access::kFull,
                 .denied = "Permission denied: admin role required to manage certificates",
                 .unavailable = "Certificates manager not available."};
  if (m.certificates != nullptr) {
    // Held by a shared_ptr because std::function copies its target: all copies of the handler then
    // use one menu, which lives as long as the last of them.
    auto menu = std::make_shared<CertificateMenu>(
        CertificateMenu{*m.certificates, m.services, m.acme_options, m.clock != nullptr ? *m.clock : SystemClock()});
    row.handler = [menu](const CommandRequest& req) { return menu->Handle(req); };
    certs::CertManager* store = m.certificates;
    // The suppliers keep the bare pointer and read the store each time they are asked, so new and
    // removed certificates show up at once. The manager must therefore outlive the executor's use
    // of them.
    executor.SetSupplier(Supplier::kCertificateNames, [store]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> names;
      for (auto& c : store->ListCertificates()) {
        names.push_back(std::move(c.name));
      }
      return names;
    });
    executor.SetSupplier(Supplier::kCANames, [store]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> names;
      for (auto& c : store->ListCertificates()) {
        // Only authorities are offered here, while the supplier above lists every certificate.
        if (c.is_ca) {
          names.push_back(std::move(c.name));
        }
      }
      return names;
    });
  }
  // Added in both cases, so the path is known even without a manager. Add drops a row without a
  // handler if one with a handler is already there.
  executor.table().Add(std::move(row));
}

}  // namespace quenzo::cli
