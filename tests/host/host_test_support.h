// Helpers the host tests share: the files a settings store leaves behind.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/settings_file.h"

namespace quenzo::host::test_support {

// Replaces the file with exactly these bytes, as a damaged or hand-edited
// file would be left on disk.
inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The copies of damaged files kept aside in dir (named "<file>.bad-<time>").
inline std::vector<std::filesystem::path> AsideCopies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".bad-") != std::string::npos) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Whether p itself is a symbolic link (not followed).
inline bool IsLink(const std::filesystem::path& p) {
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p));
}

// The file's bytes as the settings code reads them; "<missing>" when there
// is no file.
inline std::string Slurp(const std::filesystem::path& p) {
  auto r = ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// The permission bits (with set-id and sticky) of p, followed.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names of dir's entries, in the order the folder lists them.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

}  // namespace quenzo::host::test_support
