// The /ip service menu per role, over the real services manager, alone and
// behind the certificate operations.
#include "services/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/cert_manager.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "ops/certificates.h"
#include "services/services.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::services {
namespace {

using ::testing::HasSubstr;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// Each instance owns a new temporary directory and a manager over a file in it, so a change made
// in one test does not reach another. dir stands before services because the file's path is built
// from it.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-services-shell"};
  Manager services{dir / "services.json"};

  // exec is already constructed when this body runs, although it is declared below. The null
  // pointer leaves these menus without certificate operations; the test with a real certificate
  // store builds its own executor.
  Menus() { AddShellCommands(exec, services, nullptr); }
  cli::Executor exec;  // last: it goes before what its rows use
};

// The role is checked before the words: the unknown verb frob gives an operator the denial and an
// admin the usage line. For an admin, port=70000 is above 65535 and leaves web on port 80, while
// disabled=0 reads as false and disabled=YES, in capitals, as true.
TEST(ServiceMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: admin role required to manage services");
  const std::vector<LineCase> cases = {
      {"/ip service enable www-ssl", kViewer, denied},
      {"/ip services set telnet port=2323", kOperator, denied},
      {"/ip service frob", kOperator, denied},
      {"/ip service frob", kAdmin, RedLine("Usage: /ip service [print|enable|disable|set]")},
      {"/ip service enable", kAdmin, RedLine("Usage: /ip service enable <name>")},
      {"/ip service disable", kAdmin, RedLine("Usage: /ip service disable <name>")},
      {"/ip service set", kAdmin,
       RedLine("Usage: /ip service set <name> [port=<port>] [disabled=yes|no] [certificate=<cert_name>]")},
      {"/ip service set ftp port=21", kAdmin, RedLine("Service \"ftp\" not found")},
      {"/ip service enable ftp", kAdmin, "\x1b[31mError: service \"ftp\" not found\x1b[0m\n"},
      {"/ip service disable www-ssl", kAdmin, GreenLine("Service www-ssl disabled.")},
      {"/ip service set web port=70000 disabled=0", kAdmin,
       GreenLine("Service web updated (port=80, disabled=false, certificate=\"\").")},
      {"/ip service set telnet port=2323 disabled=YES", kAdmin,
       GreenLine("Service telnet updated (port=2323, disabled=true, certificate=\"\").")},
  };
  // The expected texts assume untouched services: no row counts on a change made by a row above
  // it.
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

// www's own port is not the HTTP listener's: the print says where that is.
TEST(ServiceMenuTest, PrintSaysWhereTheWebInterfaceListens) {
  testutil::TempDir dir{"quenzo-services-shell"};
  Manager services{dir / "services.json"};
  cli::Executor exec;
  // The listener's port 8080 differs from www's 80, so the table row and the note below it cannot
  // be confused.
  AddShellCommands(exec, services, nullptr, "0.0.0.0:8080");
  const std::string out = exec.Execute("/ip service print", kViewer).text;
  // The leading newline and the spaces after the name tie the match to the www row; www-ssl cannot
  // satisfy it.
  EXPECT_THAT(Plain(out), HasSubstr("\n www      80 "));
  EXPECT_TRUE(out.ends_with(cli::YellowLine(
      "www: the web interface and API listen on 0.0.0.0:8080; www's port is not used by that listener.")))
      << out;
  // Without the address (not known), nothing is said.
  EXPECT_EQ(Menus().Run("/ip service print").find("listen on"), std::string::npos);
}

TEST(ServiceMenuTest, SetKeepsWhatIsNotGiven) {
  Menus m;
  // Port 8443 and certificate "web" differ from a fresh www-ssl (443 and none), so a set that fell
  // back to those values would show.
  ASSERT_TRUE(m.services.SetService("www-ssl", 8443, true, std::string("web")));
  EXPECT_EQ(m.Run("/ip service set www-ssl port=9443"),
            GreenLine("Service www-ssl updated (port=9443, disabled=true, certificate=\"web\")."));
  EXPECT_EQ(m.services.GetService("www-ssl")->certificate, "web");
  // A key with an empty value counts as given: certificate= clears "web", whereas the set above,
  // without that key, kept it.
  EXPECT_EQ(m.Run("/ip service set www-ssl certificate="),
            GreenLine("Service www-ssl updated (port=9443, disabled=true, certificate=\"\")."));
  EXPECT_EQ(m.services.GetService("www-ssl")->certificate, "");
  const std::string table = Plain(m.Run("/ip service", kViewer));
  EXPECT_THAT(table, HasSubstr(" NAME     PORT  DISABLED  CERTIFICATE  COMMENT "));
  // The columns are compared without colours, and an empty certificate shows as a dash. The red of
  // "yes" needs the raw text.
  EXPECT_THAT(table, HasSubstr(" www-ssl  9443  yes       -            "));
  EXPECT_THAT(m.Run("/ip service", kViewer), HasSubstr("\x1b[31myes\x1b[0m"));
}

TEST(ServiceMenuTest, TheEnabledWebServiceNeedsAnExistingCertificate) {
  testutil::TempDir dir{"quenzo-services-shell-ops"};
  Manager services{dir / "services.json"};
  auto store = certs::NewCertManager(dir / "certs");
  ASSERT_TRUE(store);
  ops::CertificateOps operations(**store, services);
  cli::Executor exec;
  AddShellCommands(exec, services, &operations);
  EXPECT_EQ(exec.Execute("/ip service set www-ssl disabled=no certificate=nosuch", kAdmin).text,
            "\x1b[31mError: certificate \"nosuch\" not found\x1b[0m\n");
  // The refused set is not applied in part: its disabled=no did not stick.
  EXPECT_TRUE(services.GetService("www-ssl")->disabled);
  // Off, it may name any certificate; turned on, it is checked again.
  EXPECT_EQ(exec.Execute("/ip service set www-ssl certificate=nosuch", kAdmin).text,
            GreenLine("Service www-ssl updated (port=443, disabled=true, certificate=\"nosuch\")."));
  EXPECT_EQ(exec.Execute("/ip service enable www-ssl", kAdmin).text,
            "\x1b[31mError: certificate \"nosuch\" not found\x1b[0m\n");
  // The certificate takes the very name refused before, so the same enable line now succeeds
  // because of it alone.
  ASSERT_TRUE((*store)->CreateCertificate(
      {.name = "nosuch", .common_name = "r1", .days = 30, .key_type = "ECDSA-P256", .is_server = true}));
  EXPECT_EQ(exec.Execute("/ip service enable www-ssl", kAdmin).text, GreenLine("Service www-ssl enabled."));
}

TEST(ServiceMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip service ").list, "\n  disable   enable    print     set\n");
  // Only telnet starts with t, so the line is completed, with a trailing space. www is a whole
  // name but also the start of www-ssl, so the next check gets a list.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip service set t").line, "/ip service set telnet ");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip service set www").list, "\n  www       www-ssl\n");
}

}  // namespace
}  // namespace quenzo::services
