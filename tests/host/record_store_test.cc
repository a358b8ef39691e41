/*
 * Checks how a record store turns a JSON settings file into live records and back. Load fills the
 * caller's records and reports loaded or damaged. The next Save rewrites the file and, after
 * damage, first sets the old content aside under another name. Commit runs a change and a save,
 * and replaces the caller's records only when both succeed. The damage tests therefore call Load
 * before Save on the same store object, and each test works in a temporary folder of its own.
 */
#include "host/record_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_test_support.h"
#include "host/record_store_impl.h"
#include "logging/log_store.h"
#include "testing/temp_dir.h"

namespace quenzo::host {
namespace {

using test_support::AsideCopies;
using test_support::IsLink;
using test_support::WriteBytes;

struct Item {
  std::string name;
  // Stays 0 when the stored port does not decode, which is where the expected "a:0" comes from.
  int port = 0;
};
QUENZO_JSON_FIELDS(Item, F("name", &Item::name), F("port", &Item::port));

struct Store {
  std::vector<Item> items;
};
QUENZO_JSON_FIELDS(Store, F("items", &Store::items));

// A read error and an absent file both give "<missing>", so a comparison with real bytes fails as
// a check instead of dereferencing an empty optional.
std::string Read(const std::filesystem::path& p) {
  auto r = ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// The source prefix must stand directly before the text and the path. The path lies in the calling
// test's own temporary folder, so lines about other cases do not match.
bool LoggedAbout(const std::filesystem::path& file) {
  for (const auto& e : logging::GetLogger().List(0, "")) {
    if (e.message.find("[Test] Settings file " + file.string()) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Each damaged form is logged, serves the defaults (or, kKeepDecoded, what
// did decode), and keeps its bytes aside at the next save; through a link
// the target is kept aside and rewritten, and the link stays.
TEST(RecordStoreTest, DamagedFilesPerPolicy) {
  namespace fs = std::filesystem;
  logging::GetLogger();  // captures the standard log from here on
  struct Case {
    const char* name;
    std::string bytes;
    DamagePolicy policy;
    std::vector<std::string> want;  // "name:port" of the records after Load
    bool linked = false;            // the store's path is a link to the file
  };
  // The port is a string where a number is wanted: the name still decodes, so keeping what decodes
  // gives "a:0".
  const std::string wrong_type = R"({"items": [{"name": "a", "port": "80"}]})";
  // A complete object followed by a second one. The kept records come from the first, "a:80", not
  // from the empty list after it.
  const std::string trailing = R"({"items": [{"name": "a", "port": 80}]} {"items": []})";
  // Broken JSON gives "default:1" under both policies, because no item was complete and the
  // records set before Load stay in place.
  const std::vector<Case> cases = {
      {"not json", "{\"items\": [ {", DamagePolicy::kDefaults, {"default:1"}},
      {"not json, keeping what decodes", "{\"items\": [ {", DamagePolicy::kKeepDecoded, {"default:1"}},
      {"wrong type", wrong_type, DamagePolicy::kDefaults, {"default:1"}},
      {"wrong type, keeping what decodes", wrong_type, DamagePolicy::kKeepDecoded, {"a:0"}},
      {"bytes after the value", trailing, DamagePolicy::kDefaults, {"default:1"}},
      {"bytes after the value, keeping what decodes", trailing, DamagePolicy::kKeepDecoded, {"a:80"}},
      {"a second value", R"({"items": []}[])", DamagePolicy::kDefaults, {"default:1"}},
      {"through a link", trailing, DamagePolicy::kDefaults, {"default:1"}, true},
      {"through a link, keeping what decodes", wrong_type, DamagePolicy::kKeepDecoded, {"a:0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // For a linked case the bytes live in real/ and only the link sits at the store's path. The
    // link text is relative, so it resolves against the link's own folder.
    const fs::path file = c.linked ? dir / "real" / "store.json" : dir / "store.json";
    fs::create_directories(file.parent_path());
    WriteBytes(file, c.bytes);
    const fs::path path = dir / "store.json";
    if (c.linked) {
      fs::create_symlink("real/store.json", path);
    }
    RecordStore<Store> store(path, {.mode = 0600, .source = "[Test] ", .on_damage = c.policy});
    // A record that appears in none of the files, so "default:1" after Load proves the caller's
    // records were left alone.
    Store live{{{"default", 1}}};
    EXPECT_TRUE(store.Load(live).damaged());
    std::vector<std::string> got;
    for (const Item& i : live.items) {
      got.push_back(i.name + ":" + std::to_string(i.port));
    }
    EXPECT_EQ(got, c.want);
    // The logged path is the one the store was given, even when that is a link and the damaged
    // bytes are in its target.
    EXPECT_TRUE(LoggedAbout(path));

    ASSERT_TRUE(store.Save(live).has_value());
    // Searched beside the real file: for a linked store the copy belongs in real/, not next to the
    // link.
    auto aside = AsideCopies(file.parent_path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Read(aside[0]), c.bytes);
    EXPECT_EQ(Read(file), core::json::EncodeSettings(live));
    EXPECT_EQ(IsLink(path), c.linked);
  }
}

TEST(RecordStoreTest, AnUnreadableFileServesDefaultsAndIsKeptAside) {
  testutil::TempDir dir;
  auto path = dir / "store.json";
  std::filesystem::create_directory(path);  // exists, cannot be read as a file
  std::vector<std::string> logged;
  RecordStore<Store> store(path, {.log_damaged = [&](const core::Error& e) { logged.push_back(e.Message()); }});
  Store live{{{"default", 1}}};
  EXPECT_TRUE(store.Load(live).damaged());
  EXPECT_EQ(logged, std::vector<std::string>{"read " + path.string() + ": Is a directory"});
  EXPECT_FALSE(LoggedAbout(path)) << "the manager's own line replaces the standard one";
  ASSERT_EQ(live.items.size(), 1u);
  // A file cannot be renamed over a folder, so this save succeeds only because the folder Load
  // found damaged is moved away first.
  ASSERT_TRUE(store.Save(live).has_value());
  EXPECT_EQ(AsideCopies(dir.path()).size(), 1u);
}

// Counterpart of the "bytes after the value" cases: line ends after the JSON value must not count
// as a second value.
TEST(RecordStoreTest, TrailingWhiteSpaceIsNoDamage) {
  testutil::TempDir dir;
  auto path = dir / "store.json";
  WriteBytes(path, "{\"items\": [{\"name\": \"a\", \"port\": 80}]}\n\n");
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

  // The change's own return value comes back through Commit: one item was pushed, so both the
  // result and the live size are 1.
  auto added = store.Commit(live, [](Store& next) -> core::Result<int> {
    next.items.push_back({"a", 1});
    return static_cast<int>(next.items.size());
  });
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(*added, 1);
  ASSERT_EQ(live.items.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission and set-id bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An administrator's mode and group survive the next commit.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Giving a file to an arbitrary group needs root, so the group check is left out for other
  // users.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 0, 4242), 0);
  }
  ASSERT_TRUE(store.Commit(live, [](Store&) -> core::Result<void> { return {}; }).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_gid, 4242u);
  }

  // The change empties its argument before it fails. The live list still holding one item shows
  // that it worked on a copy.
  auto refused = store.Commit(live, [](Store& next) -> core::Result<void> {
    next.items.clear();
    return core::Fail(core::Invalid("refused"));
  });
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(live.items.size(), 1u);

  // The folder cannot be written: the save fails and nothing changes.
  if (::geteuid() != 0) {
    // Without write permission on the folder no new file can be created or renamed in it, though
    // the stored file stays reachable.
    std::filesystem::permissions(path.parent_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  } else {
    // root writes anywhere: a folder in the file's place fails the rename.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }
  // This change succeeds, so the failure can come only from the save. Publishing before saving
  // would leave two live items instead of one.
  auto failed = store.Commit(live, [](Store& next) -> core::Result<void> {
    next.items.push_back({"b", 2});
    return {};
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(live.items.size(), 1u);
}

}  // namespace
}  // namespace quenzo::host
