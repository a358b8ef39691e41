#include "host/record_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_store.h"
#include "testing/temp_dir.h"

namespace quenzo::host {
namespace {

struct Item {
  std::string name;
  int port = 0;
};
QUENZO_JSON_FIELDS(Item, F("name", &Item::name), F("port", &Item::port));

struct Store {
  std::vector<Item> items;
};
QUENZO_JSON_FIELDS(Store, F("items", &Store::items));

void Write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string Read(const std::filesystem::path& p) {
  auto bytes = ReadFile(p);
  return bytes && bytes->has_value() ? **bytes : std::string();
}

std::vector<std::filesystem::path> AsideCopies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".bad-") != std::string::npos) {
      out.push_back(e.path());
    }
  }
  return out;
}

bool LoggedAbout(const std::filesystem::path& file) {
  for (const auto& e : logging::GetLogger().List(0, "")) {
    if (e.message.find("[Test] Settings file " + file.string()) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Each damaged form starts from the defaults, is logged, and keeps its bytes
// aside at the next save.
TEST(RecordStoreTest, DamagedFilesServeDefaultsAndAreKeptAside) {
  logging::GetLogger();  // captures the standard log from here on
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"not json", "{\"items\": [ {"},
      {"wrong type", R"({"items": [{"name": "a", "port": "80"}]})"},
      {"bytes after the value", R"({"items": [{"name": "a", "port": 80}]} {"items": []})"},
      {"a second value", R"({"items": []}[])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto path = dir / "store.json";
    Write(path, c.bytes);
    RecordStore<Store> store(path, {.mode = 0600, .source = "[Test] "});
    Store live{{{"default", 1}}};
    EXPECT_TRUE(store.Load(live).damaged());
    ASSERT_EQ(live.items.size(), 1u);
    EXPECT_EQ(live.items[0].name, "default");
    EXPECT_TRUE(LoggedAbout(path));

    ASSERT_TRUE(store.Save(live).has_value());
    auto aside = AsideCopies(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Read(aside[0]), c.bytes);
  }
}

TEST(RecordStoreTest, TrailingWhiteSpaceIsNoDamage) {
  testutil::TempDir dir;
  auto path = dir / "store.json";
  Write(path, "{\"items\": [{\"name\": \"a\", \"port\": 80}]}\n\n");
  RecordStore<Store> store(path, {.source = "[Test] "});
  Store live;
  EXPECT_TRUE(store.Load(live).loaded());
  ASSERT_EQ(live.items.size(), 1u);
  EXPECT_EQ(live.items[0].port, 80);
}

// A failed change or a failed save leaves the live records as they were.
TEST(RecordStoreTest, CommitReplacesLiveRecordsOnlyAfterTheSave) {
  testutil::TempDir dir;
  auto path = dir / "sub" / "store.json";
  RecordStore<Store> store(path, {.mode = 0600, .dir_mode = 0700, .source = "[Test] "});
  Store live;

  auto added = store.Commit(live, [](Store& next) -> core::Result<int> {
    next.items.push_back({"a", 1});
    return static_cast<int>(next.items.size());
  });
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(*added, 1);
  ASSERT_EQ(live.items.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto refused = store.Commit(live, [](Store& next) -> core::Result<void> {
    next.items.clear();
    return core::Fail(core::Invalid("refused"));
  });
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(live.items.size(), 1u);

  // The folder cannot be written: the save fails and nothing changes.
  if (::geteuid() != 0) {
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
  } else {
    // root writes anywhere: a folder in the file's place fails the rename.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }
  auto failed = store.Commit(live, [](Store& next) -> core::Result<void> {
    next.items.push_back({"b", 2});
    return {};
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(live.items.size(), 1u);
}

}  // namespace
}  // namespace quenzo::host
