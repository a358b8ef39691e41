// Writing a file atomically: modes whatever the umask, what a replaced file
// keeps, links, folders made on the way, temporaries never left behind, a
// writer killed at any moment, and a bind-mounted target.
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

// Sets the process's umask for one scope and puts the old one back. The umask belongs to the whole
// process, so other threads, and children forked meanwhile, are under it too.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

struct Owner {
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// stat follows links, so this is the owner of the file behind one. If stat fails, the test is
// marked failed and the zeroed struct gives 0 and 0, which is root.
Owner OwnerOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid};
}

TEST(WriteFileAtomicTest, NewFileModeIsExactWhateverTheUmask) {
  TempDir dir;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // A plain create with these modes would lose bits: 0644 under 077 gives 0600, under 027 gives
  // 0640, and 0640 under 0777 gives no bits at all. The 0 mask checks the other way, that nothing
  // is added to 0600.
  const Case cases[] = {{022, 0600}, {077, 0644}, {0, 0600}, {027, 0644}, {0777, 0640}};
  for (const Case& c : cases) {
    UmaskScope scope(c.umask);
    fs::path target = dir.path() / "file.json";
    ASSERT_TRUE(WriteFileAtomic(target, "x", c.mode).has_value());
    EXPECT_EQ(ModeOf(target), c.mode) << std::oct << "umask " << c.umask;
    // Removed so that the next round creates a file instead of replacing one, where other rules
    // for the mode apply.
    fs::remove(target);
  }
  EXPECT_THAT(Names(dir.path()), ::testing::IsEmpty());
}

// What replaces an existing file keeps its mode, owner and group; a link is
// written through to its target and stays a link.
TEST(WriteFileAtomicTest, ReplacingKeepsWhatWasThere) {
  const bool root = ::geteuid() == 0;
  const Owner self{::geteuid(), ::getegid()};
  struct Case {
    std::string name;
    // Prepares the folder; returns the path to write.
    std::function<fs::path(const fs::path&)> setup;
    FileAttributes attributes;
    fs::path file;  // the regular file that must hold the data (relative)
    mode_t want_mode;
    std::optional<Owner> want_owner;  // nullopt: the writer's
    bool root_only = false;
  };
  // Returns a setup function; the mode is captured by value because that function outlives this
  // call. fs::permissions sets the bits exactly, whatever the umask.
  auto plain = [](mode_t mode) {
    return [mode](const fs::path& d) {
      std::ofstream(d / "f.json") << "old";
      fs::permissions(d / "f.json", fs::perms(mode));
      return d / "f.json";
    };
  };
  // Every case is written with 0600 asked for, so a kept mode such as 0640, 0664 or 0644 can be
  // told from the requested one.
  const std::vector<Case> cases = {
      {"a new file gets the given mode", [](const fs::path& d) { return d / "f.json"; }, FileAttributes::kKeepExisting,
       "f.json", 0600, std::nullopt},
      {"a group-readable file stays so", plain(0640), FileAttributes::kKeepExisting, "f.json", 0640, std::nullopt},
      {"a wider mode is kept too", plain(0664), FileAttributes::kKeepExisting, "f.json", 0664, std::nullopt},
      {"exact mode for secrets", plain(0644), FileAttributes::kExactMode, "f.json", 0600, std::nullopt},
      {"owner and group are kept",
       [](const fs::path& d) {
         std::ofstream(d / "f.json") << "old";
         fs::permissions(d / "f.json", fs::perms(0640));
         // The numbers need no account behind them, but giving a file away needs root, hence the
         // last field of this case.
         EXPECT_EQ(::chown((d / "f.json").c_str(), 4321, 8765), 0);
         return d / "f.json";
       },
       FileAttributes::kKeepExisting, "f.json", 0640, Owner{4321, 8765}, true},
      {"exact mode takes the writer's owner",
       [](const fs::path& d) {
         std::ofstream(d / "f.json") << "old";
         EXPECT_EQ(::chown((d / "f.json").c_str(), 4321, 8765), 0);
         return d / "f.json";
       },
       FileAttributes::kExactMode, "f.json", 0600, std::nullopt, true},
      {"a link to a file in another folder",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         std::ofstream(d / "real" / "f.json") << "old";
         fs::permissions(d / "real" / "f.json", fs::perms(0644));
         fs::create_symlink(d / "real" / "f.json", d / "link.json");
         return d / "link.json";
       },
       FileAttributes::kKeepExisting, "real/f.json", 0644, std::nullopt},
      {"a relative link to a relative link",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         std::ofstream(d / "real" / "f.json") << "old";
         fs::permissions(d / "real" / "f.json", fs::perms(0640));
         // A relative link counts from the folder it lies in: link.json leads to real/hop.json,
         // and that one's f.json means real/f.json, not a file beside link.json.
         fs::create_symlink("f.json", d / "real" / "hop.json");
         fs::create_symlink("real/hop.json", d / "link.json");
         return d / "link.json";
       },
       FileAttributes::kKeepExisting, "real/f.json", 0640, std::nullopt},
      {"a dangling link creates its target",
       [](const fs::path& d) {
         // Neither store nor the file exists, so the write has to make the folder as well, and the
         // file gets the requested 0600.
         fs::create_symlink("store/f.json", d / "link.json");
         return d / "link.json";
       },
       FileAttributes::kKeepExisting, "store/f.json", 0600, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && !root) {
      continue;  // only root can give a file to someone else
    }
    TempDir dir;
    UmaskScope scope(022);
    fs::path target = c.setup(dir.path());
    ASSERT_TRUE(WriteFileAtomic(target, "new", 0600, 0700, c.attributes).has_value());
    const fs::path file = dir.path() / c.file;
    EXPECT_EQ(Slurp(file), "new");
    EXPECT_FALSE(IsLink(file));
    EXPECT_EQ(ModeOf(file), c.want_mode) << std::oct << ModeOf(file);
    EXPECT_TRUE(OwnerOf(file) == c.want_owner.value_or(self));
    if (target != file) {
      EXPECT_TRUE(IsLink(target)) << "the link was replaced by a file";
    }
    // Searched recursively, since a temporary would lie in real or store, next to the link's
    // target.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

TEST(WriteFileAtomicTest, ALinkLoopIsAnError) {
  TempDir dir;
  fs::create_symlink("b.json", dir.path() / "a.json");
  fs::create_symlink("a.json", dir.path() / "b.json");
  // Following a.json to b.json and back never ends, so the write has to give up with an error and
  // leave both links as they are.
  auto r = WriteFileAtomic(dir.path() / "a.json", "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "readlink " + (dir.path() / "a.json").string() + ": Too many levels of symbolic links");
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAre("a.json", "b.json"));
}

TEST(MakeFolderTest, ExactModesAndExistingFoldersKept) {
  TempDir dir;
  // Under 077 an unaided mkdir would cut 0755 down to 0700, so the 0755 below shows the mode being
  // set regardless of the umask.
  UmaskScope scope(077);
  fs::path store = dir.path() / "etc" / "certs";
  ASSERT_TRUE(MakeFolder(store, 0700).has_value());
  // Only the last folder gets the mode passed in; a parent made on the way gets 0755.
  // WriteFileAtomic differs: there each folder it makes gets the given mode.
  EXPECT_EQ(ModeOf(dir.path() / "etc"), 0755u);
  EXPECT_EQ(ModeOf(store), 0700u);

  // An existing folder keeps its mode; a file in the way is an error.
  ASSERT_EQ(::chmod(store.c_str(), 0750), 0);
  ASSERT_TRUE(MakeFolder(store, 0700).has_value());
  EXPECT_EQ(ModeOf(store), 0750u);
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "plain", "x", 0644).has_value());
  auto blocked = MakeFolder(dir.path() / "plain" / "sub", 0700);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Message(), ::testing::HasSubstr("Not a directory"));

  // Removing a file that is gone is no error.
  ASSERT_TRUE(RemoveFile(dir.path() / "plain").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "plain"));
  EXPECT_TRUE(RemoveFile(dir.path() / "plain").has_value());
  EXPECT_FALSE(RemoveFile(store).has_value());  // a folder is not a file
}

TEST(WriteFileAtomicTest, MakesMissingFoldersWithTheirMode) {
  TempDir dir;
  UmaskScope scope(022);
  ASSERT_TRUE(fs::create_directory(dir.path() / "a"));
  fs::permissions(dir.path() / "a", fs::perms(0751));
  fs::path target = dir.path() / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(target, "{}", 0600, 0700).has_value());
  EXPECT_EQ(Slurp(target), "{}");
  EXPECT_EQ(ModeOf(dir.path() / "a"), 0751U);  // existing folders keep theirs
  EXPECT_EQ(ModeOf(dir.path() / "a" / "b"), 0700U);
  EXPECT_EQ(ModeOf(dir.path() / "a" / "b" / "c"), 0700U);
  EXPECT_EQ(ModeOf(target), 0600U);
}

TEST(WriteFileAtomicTest, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "f";
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0644).has_value());
  // Empty content is a valid write: it has to leave an empty file, not keep the old one.
  ASSERT_TRUE(WriteFileAtomic(target, "", 0644).has_value());
  EXPECT_EQ(Slurp(target), "");
  EXPECT_THAT(Names(dir.path()), ElementsAre("f"));
}

TEST(WriteFileAtomicTest, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "a file";
  fs::create_directories(dir.path() / "folder" / "inside");
  struct Case {
    std::string name;
    fs::path target;
    std::string error;
  };
  // The first two fail while making folders. For the folder as target the data is already in a
  // temporary when the rename fails, so this case tests the cleanup; only the start of its message
  // is compared.
  const Case cases[] = {
      {"parent is a file", dir.path() / "plain" / "x.json",
       "mkdir " + (dir.path() / "plain").string() + ": Not a directory"},
      {"grandparent is a file", dir.path() / "plain" / "sub" / "x.json",
       "mkdir " + (dir.path() / "plain").string() + ": Not a directory"},
      {"target is a folder", dir.path() / "folder", "rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WriteFileAtomic(c.target, "data", 0644);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(Names(dir.path()), UnorderedElementsAre("plain", "folder"));
    EXPECT_THAT(Names(dir.path() / "folder"), ElementsAre("inside"));
  }
  EXPECT_EQ(Slurp(dir.path() / "plain"), "a file");
}

// A writer killed at a random moment leaves the old content or the new one,
// never a part of either.
TEST(WriteFileAtomicTest, KilledWriterLeavesOldOrNewWhole) {
  TempDir dir;
  fs::path target = dir.path() / "settings.json";
  // Sizes differ as well as letters, 2,097,160 bytes against 3,145,736, so a cut or mixed file
  // equals neither. Large contents also stretch the time in which a kill can land mid-write.
  const std::string a = "{\"v\":\"" + std::string(2 << 20, 'a') + "\"}";
  const std::string b = "{\"v\":\"" + std::string(3 << 20, 'b') + "\"}";
  ASSERT_TRUE(WriteFileAtomic(target, a, 0600).has_value());
  // The fixed seed repeats the same delays in each run, yet where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  int completed = 0;
  int killed = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string& next = i % 2 == 0 ? b : a;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit ends the child here without running destructors or exit handlers, so it neither goes
      // on with the loop nor cleans up the folder the parent still uses.
      auto r = WriteFileAtomic(target, next, 0600);
      ::_exit(r ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    // If the child had already ended, the kill changes nothing: until waitpid collects it, its pid
    // cannot pass to another process.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++completed;
    } else {
      ++killed;
    }
    std::string now = Slurp(target);
    ASSERT_TRUE(now == a || now == b) << "iteration " << i << ": " << now.size() << " bytes";
    // A writer that finished must have left the new content. After a kill either is right, as the
    // signal may come before the rename or after it.
    if (WIFEXITED(status)) {
      ASSERT_EQ(now, next);
    }
  }
  // Without a single kill the loop would have tested nothing but ordinary writes.
  EXPECT_GT(killed, 0);
  // A killed writer may leave its temporary file behind, never a broken
  // target; the file's store clears them when it is opened.
  for (const std::string& name : Names(dir.path())) {
    EXPECT_TRUE(name == "settings.json" || name.starts_with(".settings.json.tmp")) << name;
  }
  SettingsFile reopened(target);
  EXPECT_THAT(Names(dir.path()), ElementsAre("settings.json"));
  std::cout << completed << " writes completed, " << killed << " killed\n";
}

// A file bind-mounted over the target cannot be renamed over: the data is
// written into it in place.
TEST(WriteFileAtomicTest, BindMountedTargetIsWrittenInPlace) {
  TempDir dir;
  fs::path source = dir.path() / "source";
  fs::path target = dir.path() / "resolv.conf";
  std::ofstream(source) << "old source";
  std::ofstream(target) << "old target";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's exit code carries the outcome: 77 if the mounts could not be set up, which skips
  // the test, 1 if the write failed, 0 if it worked.
  if (pid == 0) {
    // A mount namespace of the child's own, so nothing leaks to the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    // Renaming over a mount point fails with EBUSY, so the write has to go into the mounted file,
    // which is source.
    auto r = WriteFileAtomic(target, "nameserver 127.0.0.1\n", 0644);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent never sees the child's mount: the data went into source, while the target's own
  // file, hidden under the mount, still holds its old text.
  EXPECT_EQ(Slurp(source), "nameserver 127.0.0.1\n");
  EXPECT_EQ(Slurp(target), "old target");
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAre("source", "resolv.conf"));
}

}  // namespace
}  // namespace quenzo::host
