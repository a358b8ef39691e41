// What a file is without reading it: whether it exists, its size and when it
// was last written. The GeoIP zones use it to tell a cached zone from a
// missing one and to date it at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/time.h"

namespace quenzo::host {

struct FileStat {
  std::uint64_t size = 0;
  bool regular = false;   // a regular file (not a folder, device, ...)
  core::Time modified{};  // the last write, in the local zone
};

// The file's status (symbolic links followed); nullopt when it does not exist
// (ENOENT, or ENOTDIR for a path through a file). Any other failure is an
// error: "stat /a/b: Permission denied".
core::Result<std::optional<FileStat>> StatFile(const std::filesystem::path& path);

}  // namespace quenzo::host
