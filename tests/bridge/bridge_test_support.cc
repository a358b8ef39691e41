/*
 * Moves the bridge store between test and disk as JSON, to seed or check the manager's file.
 */
#include "bridge/bridge_test_support.h"

#include <fstream>

#include "core/json.h"

namespace quenzo::bridge::test_support {

BridgeConfigStore BridgeManagerTest::Stored() const {
  auto s = core::json::Decode<BridgeConfigStore>(Slurp(Store()));
  EXPECT_TRUE(s.has_value()) << Slurp(Store());
  return s.value_or(BridgeConfigStore{});
}

void BridgeManagerTest::WriteStore(const BridgeConfigStore& s) const {
  // An ofstream creates a missing file but not its missing parent folder.
  fs::create_directories(Store().parent_path());
  std::ofstream(Store()) << core::json::EncodeSettings(s);
}

}  // namespace quenzo::bridge::test_support
