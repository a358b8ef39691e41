// The services listing over the real services manager: the www entry says
// where the HTTP listener is, since www's own port is not that listener's.
#include "services/api_handlers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "core/json.h"
#include "services/services.h"
#include "testing/temp_dir.h"

namespace quenzo::services {
namespace {

TEST(ServicesEndpointsTest, TheWebEntrySaysWhereHTTPListens) {
  struct Case {
    std::string http_addr;
    bool said;  // the www entry has listen_address
  };
  const std::vector<Case> cases = {{"0.0.0.0:8080", true}, {"192.0.2.7:8088", true}, {"", false}};
  for (const Case& c : cases) {
    testutil::TempDir dir{"quenzo-services-api"};
    Manager services{dir / "services.json"};
    ServiceEndpoints endpoints{.services = &services, .http_addr = c.http_addr};
    auto server = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(endpoints, Routes()); });
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    api::Response w =
        api::testing::Call(**server, "GET", "/api/system/services", {{"Authorization", "Bearer tok-read"}});
    ASSERT_EQ(w.status, 200) << w.body;
    auto list = core::json::Parse(w.body);
    ASSERT_TRUE(list.has_value()) << w.body;
    ASSERT_EQ(list->size(), 4u) << w.body;
    const auto& www = (*list)[0];
    EXPECT_EQ(www.value("name", ""), "www") << w.body;
    EXPECT_EQ(www.value("port", 0), 80) << w.body;
    EXPECT_EQ(www.contains("listen_address"), c.said) << w.body;
    if (c.said) {
      EXPECT_EQ(www.value("listen_address", ""), c.http_addr) << w.body;
    }
    // The other entries listen on their own ports: nothing is added to them.
    for (std::size_t i = 1; i < list->size(); ++i) {
      EXPECT_FALSE((*list)[i].contains("listen_address")) << w.body;
    }
  }
}

}  // namespace
}  // namespace quenzo::services
