// The /certificate menu per role, over a certificate store and services of
// their own joined by the certificate operations.
#include "certs/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "ops/certificates.h"
#include "services/services.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::certs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::FakeClock;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-certs-shell"};
  services::Manager services{dir / "services.json"};
  std::unique_ptr<CertManager> certs;
  std::unique_ptr<ops::CertificateOps> ops;
  FakeClock clock{false};

  Menus() {
    auto store = NewCertManager(dir / "certs");
    EXPECT_TRUE(store);
    certs = std::move(*store);
    ops = std::make_unique<ops::CertificateOps>(*certs, services);
    AddShellCommands(exec, {.store = *certs, .operations = ops.get(), .acme_options = {}, .clock = clock});
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(CertificateMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: admin role required to manage certificates");
  const std::vector<LineCase> cases = {
      {"/certificate add-ca name=ca1 common-name=CA", kViewer, denied},
      {"/certificate export x", kOperator, denied},
      {"/certificates frob", kAdmin, RedLine("Usage: /certificate [print|add-ca|add|issue-letsencrypt|export|remove]")},
      {"/certificate add-ca name=ca1", kAdmin,
       RedLine("Usage: /certificate add-ca name=<name> common-name=<cn> [days=<days>] "
               "[key-type=RSA-2048|RSA-4096|ECDSA-P256]")},
      {"/certificate add common-name=x", kAdmin,
       RedLine("Usage: /certificate add name=<name> common-name=<cn> [ca=<ca_name>] [sans=<san1,san2>] "
               "[days=<days>] [key-type=...]")},
      {"/certificate issue-letsencrypt domain=r1.example", kAdmin,
       RedLine("Usage: /certificate issue-letsencrypt domain=<domain> email=<email> [name=<name>] "
               "[staging=yes|no]")},
      {"/certificate export", kAdmin, RedLine("Usage: /certificate export <name>")},
      {"/certificate remove", kAdmin, RedLine("Usage: /certificate remove <name>")},
      {"/certificate export nosuch", kAdmin, "\x1b[31mError: certificate \"nosuch\" not found\x1b[0m\n"},
      {"/certificate add name=s1 common-name=s1 ca=nosuch", kAdmin,
       "\x1b[31mError: signing CA \"nosuch\" not found or is not a CA\x1b[0m\n"},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(CertificateMenuTest, CreatesExportsAndGuardsTheWebCertificate) {
  Menus m;
  EXPECT_EQ(m.Run("/certificate add-ca name=ca1 common-name=Lab-CA key-type=ECDSA-P256"),
            GreenLine("Certificate Authority \"ca1\" created successfully."));
  EXPECT_EQ(m.Run("/certificate add name=web common-name=r1.example ca=ca1 sans=r1.example,,www.r1.example "
                  "key-type=ECDSA-P256"),
            GreenLine("Certificate \"web\" created successfully (Issuer: ca1)."));
  auto ca = m.certs->GetCertificate("ca1");
  auto web = m.certs->GetCertificate("web");
  ASSERT_TRUE(ca && web);
  const auto day = std::chrono::hours(24);
  EXPECT_NEAR(ca->valid_to.Sub(ca->valid_from) / day, 3650 + 0.04, 0.05);
  EXPECT_NEAR(web->valid_to.Sub(web->valid_from) / day, 365 + 0.04, 0.05);
  EXPECT_THAT(*web->sans, ElementsAre("r1.example", "www.r1.example"));

  const std::string table = Plain(m.Run("/certificate", kViewer));
  EXPECT_THAT(table, HasSubstr(" #  NAME  COMMON-NAME  TYPE    ISSUER          EXPIRES      SANS "));
  EXPECT_THAT(table, HasSubstr("r1.example,www.r1.example"));
  EXPECT_EQ(table.find("EXPIRED"), std::string::npos);

  const std::string pem = m.Run("/certificate export web");
  EXPECT_THAT(pem, StartsWith("----- CERTIFICATE -----\n-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(pem, HasSubstr("\n----- PRIVATE KEY -----\n-----BEGIN EC PRIVATE KEY-----\n"));

  ASSERT_TRUE(m.ops->SetService("www-ssl", 443, false, std::string("WEB")));
  EXPECT_EQ(m.Run("/certificate remove web"),
            RedLine("Cannot remove certificate: actively used by enabled www-ssl service"));
  EXPECT_TRUE(m.certs->GetCertificate("web"));
  ASSERT_TRUE(m.services.SetServiceState("www-ssl", true));
  EXPECT_EQ(m.Run("/certificate remove WEB"), GreenLine("Certificate WEB removed."));
  EXPECT_FALSE(m.certs->GetCertificate("web"));

  // Years later the CA shows as expired, in red.
  m.clock.SetWall(core::Time::FromUnix(ca->valid_to.UnixSeconds() + 1));
  const std::string later = m.Run("/certificate");
  EXPECT_THAT(later, HasSubstr("\x1b[31m" + cli::DateStamp(ca->valid_to) + " (EXPIRED)\x1b[0m"));
}

TEST(CertificateMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  ASSERT_EQ(m.Run("/certificate add-ca name=ca1 common-name=Lab-CA key-type=ECDSA-P256"),
            GreenLine("Certificate Authority \"ca1\" created successfully."));
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/certificate add ca=").line, "/certificate add ca=ca1 ");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/certificate add-ca key-type=").list,
            "\n  ECDSA-P256   RSA-2048     RSA-4096\n");
}

}  // namespace
}  // namespace quenzo::certs
