// Helpers the host tests share: the files a settings store leaves behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace quenzo::host::test_support
