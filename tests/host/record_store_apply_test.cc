// Commits whose host step fails: the stored files, the live records and the
// lock a manager passes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "host/host_test_support.h"
#include "host/record_store.h"
#include "host/record_store_impl.h"
#include "testing/temp_dir.h"

// A namespace of its own: the test programs are built a few sources at a
// time as one file.
namespace quenzo::host::record_store_apply {
namespace {

namespace fs = std::filesystem;
using test_support::AsideCopies;
using test_support::WriteBytes;

struct Entry {
  std::string name;
};
QUENZO_JSON_FIELDS(Entry, F("name", &Entry::name));

struct Book {
  std::vector<Entry> entries;
};
QUENZO_JSON_FIELDS(Book, F("entries", &Book::entries));

std::optional<std::string> Read(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::optional<std::string>("<unreadable>");
}

core::Result<void> AddEntry(Book& next) {
  next.entries.push_back({"new"});
  return {};
}

// Whatever the file held before (good records, nothing, damaged bytes, a link
// to the file), an apply step that fails leaves the file's bytes, its link
// and its damage mark, and the live records, as they were; its error is the
// commit's. The apply step itself sees the new file.
TEST(RecordStoreApplyTest, AFailedApplyPutsTheFileBack) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // the file before; nullopt: none
    bool linked = false;               // the store's path is a link to the file
  };
  const std::string good = core::json::EncodeSettings(Book{{{"old"}}});
  const std::vector<Case> cases = {
      {"stored records", good},
      {"no file yet", std::nullopt},
      {"a damaged file", std::string("{\"entries\": [")},
      {"through a link", good, true},
      {"a link to no file yet", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path file = c.linked ? dir / "real" / "book.json" : dir / "book.json";
    fs::create_directories(file.parent_path());
    if (c.bytes) {
      WriteBytes(file, *c.bytes);
    }
    const fs::path path = dir / "book.json";
    if (c.linked) {
      fs::create_symlink("real/book.json", path);
    }
    RecordStore<Book> store(path, {.source = "[Test] "});
    Book live;
    const bool damaged = store.Load(live).damaged();
    const Book before = live;

    std::optional<std::string> seen_by_apply;
    auto r = store.CommitApplying(live, AddEntry, [&](const Book& next) -> core::Result<void> {
      seen_by_apply = Read(file);
      EXPECT_EQ(next.entries.size(), before.entries.size() + 1);
      return core::Fail(core::Error("dnsmasq refused to start"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "dnsmasq refused to start");
    Book expected = before;
    expected.entries.push_back({"new"});
    EXPECT_EQ(seen_by_apply, core::json::EncodeSettings(expected)) << "apply runs on the saved file";
    EXPECT_EQ(Read(file), c.bytes);
    EXPECT_EQ(live.entries.size(), before.entries.size());
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), c.linked);
    EXPECT_TRUE(AsideCopies(file.parent_path()).empty()) << "a damaged file is moved back, not copied";
    EXPECT_EQ(store.file().damaged(), damaged);

    // The next commit goes through as if the failed one never ran; a damaged
    // file is kept aside by it as it would have been.
    ASSERT_TRUE(store.CommitApplying(live, AddEntry, [](const Book&) -> core::Result<void> { return {}; }));
    ASSERT_EQ(live.entries.size(), before.entries.size() + 1);
    EXPECT_EQ(Read(file), core::json::EncodeSettings(live));
    EXPECT_EQ(AsideCopies(file.parent_path()).size(), damaged ? 1u : 0u);
  }
}

// Several stores: a save that fails puts back the files written before it;
// an apply that fails puts back all of them; success publishes all together.
TEST(RecordStoreApplyTest, SeveralStoresArePutBackTogether) {
  struct Records {
    Book first;
    Book second;
  };
  struct Case {
    const char* name;
    bool second_save_fails;
    bool apply_fails;
    bool stands;
  };
  const std::vector<Case> cases = {
      {"the second save fails", true, false, false},
      {"the apply step fails", false, true, false},
      {"everything goes through", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string old_first = core::json::EncodeSettings(Book{{{"a"}}});
    WriteBytes(dir / "first.json", old_first);
    RecordStore<Book> first(dir / "first.json", {.source = "[Test] "});
    RecordStore<Book> second(dir / "second.json", {.source = "[Test] "});
    if (c.second_save_fails) {
      fs::create_directory(dir / "second.json");  // a folder in the file's place fails the rename
    }
    Records live;
    ASSERT_TRUE(first.Load(live.first).loaded());
    bool applied = false;
    auto r = CommitStores(
        live,
        [](Records& next) -> core::Result<int> {
          next.first.entries.push_back({"b"});
          next.second.entries.push_back({"c"});
          return 7;
        },
        [&](StoreSaves& saves, const Records& next) -> core::Result<void> {
          if (auto s = saves.Save(first, next.first); !s) {
            return s;
          }
          return saves.Save(second, next.second);
        },
        [&](const Records&) -> core::Result<void> {
          applied = true;
          if (c.apply_fails) {
            return core::Fail(core::Error("iptables-restore: line 3 failed"));
          }
          return {};
        });
    EXPECT_EQ(r.has_value(), c.stands);
    EXPECT_EQ(applied, !c.second_save_fails) << "no apply step after a failed save";
    if (c.stands) {
      EXPECT_EQ(*r, 7);
      EXPECT_EQ(live.first.entries.size(), 2u);
      EXPECT_EQ(Read(dir / "first.json"), core::json::EncodeSettings(live.first));
      EXPECT_EQ(Read(dir / "second.json"), core::json::EncodeSettings(live.second));
      continue;
    }
    EXPECT_EQ(live.first.entries.size(), 1u);
    EXPECT_TRUE(live.second.entries.empty());
    EXPECT_EQ(Read(dir / "first.json"), old_first);
    if (!c.second_save_fails) {
      EXPECT_EQ(Read(dir / "second.json"), std::nullopt) << "a file the change made is removed again";
    }
  }
}

// A manager that passes its lock: readers are not held up by the save and the
// apply step, and the records are published under the lock again.
TEST(RecordStoreApplyTest, TheLockIsReleasedForTheHostStep) {
  testutil::TempDir dir;
  RecordStore<Book> store(dir / "book.json", {.source = "[Test] "});
  std::shared_mutex mu;
  Book live;
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "apply fails" : "apply succeeds");
    std::unique_lock lock(mu);
    bool readable_during_apply = false;
    auto r = store.CommitApplying(lock, live, AddEntry, [&](const Book&) -> core::Result<void> {
      readable_during_apply = mu.try_lock_shared();
      if (readable_during_apply) {
        mu.unlock_shared();
      }
      return fails ? core::Fail(core::Error("refused")) : core::Result<void>{};
    });
    EXPECT_TRUE(readable_during_apply);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(r.has_value(), !fails);
    EXPECT_EQ(live.entries.size(), fails ? 0u : 1u);
  }
}

}  // namespace
}  // namespace quenzo::host::record_store_apply
