// quenzo-shell-walk: the daemon's whole command table, walked. It builds
// every area as the daemon does (so it changes the host it runs on: it runs
// only inside a lab sandbox, under the lab's guard; shell_walk_lab_test.cc
// starts it there) and checks, as the administrator, that Tab offers every
// word the shell takes and the shell takes every word Tab offers, at every
// menu level, that a parameter no command declares is refused naming it,
// and a few completions that span the areas.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/component.h"
#include "cli/executor.h"
#include "daemon/areas.h"
#include "logging/log_store.h"
#include "testing/shell.h"

// Written by the lab into the sandbox's own /run; nowhere else.
constexpr const char* kSandboxMarker = "/run/quenzo-lab-sandbox";

namespace quenzo::daemon {
namespace {

using cli::testing::kAdmin;

class WholeTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logging::GetLogger();
    areas_ = new app::Assembly();
    AddAreas(*areas_, {.metadata_path = "/etc/norvane-router/metadata.json",
                       .admin_password = []() -> core::Result<std::string> { return std::string("walk-pass-1"); }});
    auto built = areas_->BuildAll();
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    areas_->StartAll();
    exec_ = new cli::Executor();
    areas_->AddAllCommands(*exec_);
    areas_->AwaitBeside();
  }
  static void TearDownTestSuite() {
    if (areas_ != nullptr) {
      areas_->StopAll();
    }
  }

  static const cli::Executor& Exec() { return *exec_; }

  // Left to the process's end: rows may have tasks running that use them.
  static app::Assembly* areas_;
  static cli::Executor* exec_;
};

app::Assembly* WholeTable::areas_ = nullptr;
cli::Executor* WholeTable::exec_ = nullptr;

TEST_F(WholeTable, EveryOfferIsAccepted) { cli::testing::ExpectEveryOfferAccepted(Exec(), kAdmin); }

TEST_F(WholeTable, EveryAcceptedWordIsOffered) { cli::testing::ExpectEveryAcceptedOffered(Exec(), kAdmin); }

TEST_F(WholeTable, UnknownParametersAreRefusedNamingThem) {
  cli::testing::ExpectUnknownParametersRefused(Exec(), kAdmin);
}

// Completions where the areas meet: the top level, the views' print, a host
// left to be typed.
TEST_F(WholeTable, TabAcrossTheAreas) {
  const std::vector<cli::testing::TabCase> cases = {
      {"/system identity ", "/system identity ", "\n  print     set\n"},
      {"/system resource ", "/system resource print ", ""},
      {"ping ", "ping ", "\n  count=\n"},
      {"/tool ping ", "/tool ping ", "\n  count=\n"},
      {"/tool bandwidth-test ", "/tool bandwidth-test ",
       "\n  direction=   duration=    password=    protocol=    user=\n"},
      {"ping 192.0.2.1 c", "ping 192.0.2.1 count=", ""},
  };
  cli::testing::ExpectTabs(Exec(), cases);
}

// The read-only views offer the print they take.
TEST_F(WholeTable, EveryViewOffersItsPrint) {
  std::vector<cli::testing::TabCase> cases;
  for (const char* view :
       {"/ip dns static", "/ip route rule", "/ip route table", "/ip dhcp-server lease", "/ip dhcp-server network",
        "/routing bgp instance", "/routing bgp peer", "/routing bgp network", "/routing bgp routes",
        "/routing ospf instance", "/routing ospf area", "/routing ospf interface", "/routing ospf neighbor"}) {
    cases.push_back({std::string(view) + " ", std::string(view) + " print ", ""});
  }
  cli::testing::ExpectTabs(Exec(), cases);
}

}  // namespace
}  // namespace quenzo::daemon

int main(int argc, char** argv) {
  // Every area applies its state to the host it is built on: never this
  // machine's.
  std::error_code ec;
  if (!std::filesystem::exists(kSandboxMarker, ec)) {
    std::fprintf(stderr, "quenzo-shell-walk: refusing to run outside a lab sandbox (no %s)\n", kSandboxMarker);
    return 97;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
