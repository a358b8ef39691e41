// Small helpers shared by the network tests: a temporary folder and file I/O.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace quenzo::network::testing {

// The shared temporary folder, with the paths in it as text: what the
// network managers take.
class TempDir : public testutil::TempDir {
 public:
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace quenzo::network::testing
