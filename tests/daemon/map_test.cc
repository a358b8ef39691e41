// docs/MAP.md's lists against what they describe: its rooms against the
// folders of src/, its build order against the areas the daemon adds. A
// failure says which line of the map to add, remove or write again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/component.h"
#include "daemon/areas.h"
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
  for (const std::string& m : modules) {
    if (!std::ranges::binary_search(listed, m)) {
      wrong.push_back("src/" + m + "/ has no line under docs/MAP.md's Rooms: add \"- `" + m + "`: what it holds.\"");
    }
  }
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
  for (const auto& component : areas.components()) {
    built.push_back(AreaOf(*component));
  }
  EXPECT_EQ(testutil::MapLineWords("Build order:"), built)
      << "docs/MAP.md's build order differs from src/daemon/areas.cc; the line should name, in this order: "
      << Joined(built);
}

}  // namespace
}  // namespace quenzo::daemon
