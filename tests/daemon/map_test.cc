// docs/MAP.md's lists against what they describe: its rooms against the
// folders of src/, its build order against the areas the daemon adds. The
// map may leave a module out (a new area touches only its own folder, its
// routes.txt and its line in areas.cc), but what it says must stay true: a
// failure says which line of the map to remove or write again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/component.h"
#include "daemon/areas.h"
#include "daemon/declared_routes.h"
#include "daemon/map_doc.h"

namespace quenzo::daemon {
namespace {

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    out += (out.empty() ? "`" : ", `") + w + "`";
  }
  return out;
}

TEST(MapDoc, RoomsAreTheModulesOfSrc) {
  std::vector<std::string> modules;
  for (const auto& entry : std::filesystem::directory_iterator(QUENZO_SOURCE_DIR "/src")) {
    if (std::filesystem::exists(entry.path() / "CMakeLists.txt")) {
      modules.push_back(entry.path().filename().string());
    }
  }
  std::vector<std::string> listed = testutil::MapListNames("## Rooms");
  ASSERT_FALSE(listed.empty()) << "docs/MAP.md has no \"## Rooms\" list";
  std::ranges::sort(modules);
  std::ranges::sort(listed);

  std::vector<std::string> wrong;
  for (const std::string& l : listed) {
    if (!std::ranges::binary_search(modules, l)) {
      wrong.push_back("docs/MAP.md's Rooms lists `" + l + "`, which is no module under src/: remove its line");
    }
  }
  EXPECT_THAT(wrong, ::testing::IsEmpty());
  EXPECT_EQ(std::ranges::adjacent_find(listed), listed.end()) << "a module listed twice under docs/MAP.md's Rooms";
}

TEST(MapDoc, BuildOrderIsTheDaemons) {
  app::Assembly areas;
  AddAreas(areas, {});
  std::vector<std::string> built;
  for (const auto& component : app::AssemblyTestAccess::Components(areas)) {
    built.push_back(AreaOf(*component));
  }
  // Every area the line names is one the daemon adds, in the daemon's order.
  std::vector<std::string> listed = testutil::MapLineWords("Build order:");
  ASSERT_FALSE(listed.empty()) << "docs/MAP.md has no \"Build order:\" line";
  auto next = built.begin();
  for (const std::string& l : listed) {
    next = std::find(next, built.end(), l);
    ASSERT_TRUE(next != built.end()) << "docs/MAP.md's build order names `" << l
                                     << "` out of src/daemon/areas.cc's order, or an area it does not add; the "
                                        "daemon's order is: "
                                     << Joined(built);
    ++next;
  }
}

}  // namespace
}  // namespace quenzo::daemon
