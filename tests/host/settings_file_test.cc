// A settings file's store: loading and saving, damaged, unreadable and
// vanished files, leftover temporaries, and reading a file.
#include "host/settings_file.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_test_support.h"
#include "testing/temp_dir.h"

namespace quenzo::host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using test_support::IsLink;
using test_support::ModeOf;
using test_support::Names;
using test_support::Slurp;
using testutil::TempDir;

// A writer killed mid-write leaves ".NAME.tmpXXXXXX" behind; opening the
// file's store clears exactly those.
TEST(SettingsFileTest, OpeningRemovesOnlyItsOwnLeftoverTemporaries) {
  TempDir dir;
  // The name must fit in full: a dot, the file's name, .tmp, then exactly six letters or digits,
  // as in AbC123 and 0z9Y8x.
  const std::vector<std::string> leftovers = {".settings.json.tmpAbC123", ".settings.json.tmp0z9Y8x"};
  // Near misses that must all survive: no leading dot, five or seven characters instead of six, a
  // hyphen among the six, another file's name, another suffix.
  const std::vector<std::string> others = {"settings.json",
                                           "settings.json.tmpAbC123",
                                           ".settings.json.tmpAbC12",
                                           ".settings.json.tmpAbC1234",
                                           ".settings.json.tmpAb-123",
                                           ".other.json.tmpAbC123",
                                           ".settings.json.bad-x",
                                           "notes.txt"};
  for (const auto& name : leftovers) {
    std::ofstream(dir.path() / name) << "partial";
  }
  for (const auto& name : others) {
    std::ofstream(dir.path() / name) << "keep";
  }
  // DirABC and LnkABC fit the six-character pattern, so the name alone does not decide: a folder
  // or a link stays, only a regular file goes.
  fs::create_directory(dir.path() / ".settings.json.tmpDirABC");
  fs::create_symlink("notes.txt", dir.path() / ".settings.json.tmpLnkABC");

  // Construction alone does the clearing, with no load or save, so the files above have to exist
  // before this line.
  SettingsFile file(dir.path() / "settings.json");
  std::vector<std::string> want = others;
  want.push_back(".settings.json.tmpDirABC");
  want.push_back(".settings.json.tmpLnkABC");
  EXPECT_THAT(Names(dir.path()), ::testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(Slurp(dir.path() / "settings.json"), "keep");

  // Through a link, the leftovers sit next to the link's target.
  fs::create_directory(dir.path() / "real");
  std::ofstream(dir.path() / "real" / ".users.json.tmpQwErTy") << "partial";
  // The link dangles, since real/users.json was never written; its folder must still be found and
  // cleared.
  fs::create_symlink("real/users.json", dir.path() / "users.json");
  SettingsFile linked(dir.path() / "users.json");
  EXPECT_THAT(Names(dir.path() / "real"), ::testing::IsEmpty());
}

TEST(ReadFileTest, MissingIsNulloptOtherFailuresAreErrors) {
  TempDir dir;
  auto missing = ReadFile(dir.path() / "nope");
  // Two layers: the outer result tells failure from success, the inner optional tells a missing
  // file from one that was read.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  std::ofstream(dir.path() / "f") << "abc";
  auto present = ReadFile(dir.path() / "f");
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->value_or("?"), "abc");

  // On Linux a folder can be opened for reading and only the read itself fails, which is why the
  // message names read.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), "read " + dir.path().string() + ": Is a directory");
}

// One buffer read into again and again: each read holds exactly the file's
// bytes, whether the file shrank, outgrew the memory kept, or is gone.
TEST(ReadFileTest, IntoAReusedBufferHoldsEachFileExactly) {
  TempDir dir;
  const fs::path path = dir.path() / "leases";
  auto bytes = [](std::size_t n, char first) {
    std::string out(n, first);
    for (std::size_t i = 0; i < n; ++i) {
      // A pattern of period 23, which shares no factor with power-of-two block sizes: a lost or
      // doubled block of 4096 bytes shifts it by 4096 % 23 = 2 and the comparison fails.
      out[i] = static_cast<char>(first + i % 23);
    }
    return out;
  };
  struct Step {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
  };
  // Order matters, as each step reads into what the previous one left: 4 bytes after 307,200, then
  // 1,048,583, then none. Empty and gone both leave an empty buffer and differ only in the
  // returned flag.
  const std::vector<Step> steps = {
      {"large", bytes(300 * 1024, 'a')},
      {"shrunk", std::string("abc\n")},
      {"beyond the memory kept", bytes(1024 * 1024 + 7, 'A')},
      {"empty", std::string()},
      {"gone", std::nullopt},
      {"back", bytes(70 * 1024, '0')},
  };
  std::string buffer = "left from before";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.content) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << *step.content;
    } else {
      fs::remove(path);
    }
    auto found = ReadFileInto(path, buffer);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, step.content.has_value());
    EXPECT_EQ(buffer, step.content.value_or(""));
  }
  // A failed read empties the buffer as well; the last step had left 71,680 bytes in it.
  EXPECT_FALSE(ReadFileInto(dir.path(), buffer).has_value());
  EXPECT_EQ(buffer, "");
}

TEST(SettingsFileTest, LoadAndSave) {
  TempDir dir;
  SettingsFile file(dir.path() / "dns" / "settings.json", 0600);
  auto empty = file.Load();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(file.Save("{\"a\":1}").has_value());
  EXPECT_EQ(file.Load()->value_or("?"), "{\"a\":1}");
  EXPECT_EQ(ModeOf(file.path()), 0600U);
  EXPECT_FALSE(file.damaged());
  EXPECT_FALSE(file.DamagedCopy().has_value());
  EXPECT_THAT(Names(dir.path() / "dns"), ElementsAre("settings.json"));
}

TEST(SettingsFileTest, DamagedFileIsKeptAside) {
  TempDir dir;
  fs::path path = dir.path() / "users.json";
  std::ofstream(path) << "{not json";
  SettingsFile file(path, 0600);
  // Load hands back the bytes without judging them; a caller that fails to parse them has to call
  // MarkDamaged.
  EXPECT_EQ(file.Load()->value_or("?"), "{not json");
  file.MarkDamaged();
  EXPECT_TRUE(file.damaged());
  ASSERT_TRUE(file.Save("{}").has_value());
  EXPECT_FALSE(file.damaged());
  EXPECT_EQ(Slurp(path), "{}");
  auto copy = file.DamagedCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(copy->filename().string(), std::regex(R"(users\.json\.bad-\d{8}T\d{6})"))) << *copy;
  EXPECT_EQ(Slurp(*copy), "{not json");

  // A second damaged file within the same second gets a counter.
  std::ofstream(path, std::ios::trunc) << "[broken";
  file.MarkDamaged();
  ASSERT_TRUE(file.Save("{\"b\":2}").has_value());
  auto second = file.DamagedCopy();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *copy);
  EXPECT_EQ(Slurp(*second), "[broken");
  EXPECT_EQ(Slurp(*copy), "{not json");  // the first copy is untouched
  EXPECT_EQ(Slurp(path), "{\"b\":2}");
  // Holds only if both saves fell within one second; had the clock moved on, the second name has a
  // new time and no counter.
  if (second->string().starts_with(copy->string())) {
    EXPECT_EQ(second->string(), copy->string() + ".1");
  }

  // A plain save afterwards moves nothing.
  ASSERT_TRUE(file.Save("{\"c\":3}").has_value());
  // The live file and the two copies: the previous save cleared the mark, so this one made no
  // third copy.
  EXPECT_EQ(Names(dir.path()).size(), 3U);
}

TEST(SettingsFileTest, UnreadableFileIsMarkedDamagedByLoad) {
  TempDir dir;
  fs::path path = dir.path() / "settings.json";
  fs::create_directory(path);  // exists, cannot be read as a file
  std::ofstream(path / "inner") << "kept";
  SettingsFile file(path, 0644);
  auto loaded = file.Load();
  ASSERT_FALSE(loaded.has_value());
  // Load sets the mark itself when reading fails, unlike for content that only the caller can find
  // wrong.
  EXPECT_TRUE(file.damaged());
  // A file cannot be renamed over a folder, so this succeeds only because the folder is moved away
  // first, with its contents.
  ASSERT_TRUE(file.Save("{}").has_value());
  EXPECT_EQ(Slurp(path), "{}");
  ASSERT_TRUE(file.DamagedCopy().has_value());
  EXPECT_EQ(Slurp(*file.DamagedCopy() / "inner"), "kept");
}

TEST(SettingsFileTest, DamagedButVanishedFileIsJustWritten) {
  TempDir dir;
  SettingsFile file(dir.path() / "x.json");
  // The mark is set with no file there, so Save finds nothing to move; that must not stop the
  // write or leave a copy's name behind.
  file.MarkDamaged();
  ASSERT_TRUE(file.Save("{}").has_value());
  EXPECT_FALSE(file.DamagedCopy().has_value());
  EXPECT_THAT(Names(dir.path()), ElementsAre("x.json"));
}

}  // namespace
}  // namespace quenzo::host
