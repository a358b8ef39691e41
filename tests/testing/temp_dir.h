// A folder of a test's own: made fresh under the test temporary folder
// (::testing::TempDir(), /tmp unless TEST_TMPDIR says otherwise) and removed
// with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace quenzo::testutil {

class TempDir {
 public:
  // The folder is "<prefix>-" and six characters that make its name unique.
  explicit TempDir(std::string_view prefix = "quenzo-test") {
    std::string name = (std::filesystem::path(::testing::TempDir()) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary folder " << name << ": " << std::strerror(errno);
      return;
    }
    path_ = name;
  }
  ~TempDir() {
    if (path_.empty()) {
      return;
    }
    std::error_code ec;
    // A test may have taken the write permission away to see a write fail.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quenzo::testutil
