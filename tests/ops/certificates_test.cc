// The rule between the certificate store and the www-ssl service, over the
// real store and services manager.
#include "ops/certificates.h"

#include <thread>

#include <gtest/gtest.h>

#include "certs/cert_manager.h"
#include "services/services.h"
#include "testing/temp_dir.h"

namespace quenzo::ops {
namespace {

struct Fixture {
  testutil::TempDir dir{"quenzo-ops-certs"};
  services::Manager services{dir / "services.json"};
  std::unique_ptr<certs::CertManager> store;
  std::unique_ptr<CertificateOps> ops;

  Fixture() {
    auto made = certs::NewCertManager(dir / "certs");
    EXPECT_TRUE(made);
    store = std::move(*made);
    ops = std::make_unique<CertificateOps>(*store, services);
  }
  void MakeCert(const std::string& name) {
    ASSERT_TRUE(store->CreateCertificate(
        {.name = name, .common_name = name, .days = 30, .key_type = "ECDSA-P256", .is_server = true}));
  }
  // The enabled www-ssl names a certificate the store holds, or none.
  bool Sound() const {
    auto ssl = services.GetService("www-ssl");
    return ssl->disabled || ssl->certificate.empty() || store->GetCertificate(ssl->certificate).has_value();
  }
};

TEST(CertificateOpsTest, TheWebCertificateIsKeptWhileWwwSslUsesIt) {
  Fixture f;
  f.MakeCert("web");
  ASSERT_TRUE(f.ops->SetService("www-ssl", 443, false, std::string("Web")));
  auto refused = f.ops->DeleteCertificate("WEB");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCertificateInUse()));
  EXPECT_TRUE(f.store->GetCertificate("web"));
  ASSERT_TRUE(f.ops->SetServiceState("https", true));  // an alias names it too
  EXPECT_TRUE(f.ops->DeleteCertificate("web"));
  // Off it may keep the name; it cannot be turned on with it.
  auto on = f.ops->SetServiceState("www-ssl", false);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Message(), "certificate \"Web\" not found");
  EXPECT_TRUE(f.services.GetService("www-ssl")->disabled);
  // Other services are no concern of the rule.
  EXPECT_TRUE(f.ops->SetService("telnet", 2323, false, std::nullopt));
  EXPECT_TRUE(f.Sound());
}

TEST(CertificateOpsTest, ADeletionAndAServiceChangeAtOnceNeverLeaveWwwSslOnAMissingCertificate) {
  Fixture f;
  for (int round = 0; round < 40; ++round) {
    const std::string name = "web" + std::to_string(round);
    f.MakeCert(name);
    ASSERT_TRUE(f.ops->SetServiceState("www-ssl", true));
    std::atomic<bool> go = false;
    std::thread deleter([&] {
      while (!go) {
      }
      (void)f.ops->DeleteCertificate(name);
    });
    std::thread changer([&] {
      while (!go) {
      }
      (void)f.ops->SetService("www-ssl", 443, false, name);
    });
    go = true;
    deleter.join();
    changer.join();
    ASSERT_TRUE(f.Sound()) << "round " << round;
  }
}

}  // namespace
}  // namespace quenzo::ops
