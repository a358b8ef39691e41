/*
 * Checks the order in which the daemon looks for its admin password: an environment variable
 * first, then a stored file, then a generated one that is saved for the next start. Each step in a
 * test builds the state that the following call sees, so the calls can't be reordered. The last
 * test draws from the generator directly, with no file or environment.
 */
#include "daemon/admin_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "testing/temp_dir.h"

namespace quenzo::daemon {
namespace {

namespace fs = std::filesystem;

class AdminPasswordTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a value set by one test would reach the next
  // if it weren't cleared.
  void SetUp() override { unsetenv(kEnv); }
  void TearDown() override { unsetenv(kEnv); }
  static constexpr const char* kEnv = "QUENZO_TEST_ADMIN_PASSWORD";
  testutil::TempDir tmp_;
  // A folder that does not exist yet, in one that goes away after the test.
  fs::path dir_ = tmp_ / "admin";
};

TEST_F(AdminPasswordTest, GeneratedOnceStoredPrivately) {
  fs::path file = dir_ / "conf" / "admin-password";
  auto first = ResolveAdminPassword(file, kEnv);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->source, AdminPassword::Source::kGenerated);
  EXPECT_EQ(first->password.size(), 24u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The next start reads the same password from the file.
  auto second = ResolveAdminPassword(file, kEnv);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source, AdminPassword::Source::kFile);
  EXPECT_EQ(second->password, first->password);

  // The environment wins over the file and writes nothing.
  setenv(kEnv, "from-env", 1);
  auto third = ResolveAdminPassword(file, kEnv);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->source, AdminPassword::Source::kEnvironment);
  EXPECT_EQ(third->password, "from-env");
}

TEST_F(AdminPasswordTest, FileWithTrailingNewlineAndEmptyFile) {
  fs::create_directories(dir_);
  fs::path file = dir_ / "admin-password";
  std::ofstream(file) << "s3cret pass\n";
  auto got = ResolveAdminPassword(file, kEnv);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->password, "s3cret pass");

  // A lone newline counts as empty once it is stripped, so the file is treated as holding no
  // password.
  std::ofstream(file, std::ios::trunc) << "\n";
  auto regenerated = ResolveAdminPassword(file, kEnv);
  ASSERT_TRUE(regenerated.has_value());
  EXPECT_EQ(regenerated->source, AdminPassword::Source::kGenerated);
}

TEST(GeneratePassword, RandomAlphanumeric) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = GeneratePassword();
    ASSERT_TRUE(p.has_value());
    for (char c : *p) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *p;
    }
    seen.insert(*p);
  }
  // The set drops duplicates, so 50 entries mean no password came twice.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace quenzo::daemon
