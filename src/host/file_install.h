// Installing a generated file that its program checks first: the candidate
// is written next to the target and synced, checked, and then renamed over
// the target, so readers see the old or the new text whole (and after a
// crash the target is one of the two).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quenzo::host {

// Writes data to path (created or truncated, mode set exactly) and syncs it
// to disk. A symbolic link at path is refused, not followed. Not atomic by
// itself: the rename that installs the file is. Errors: "open /a/x.new: ...",
// "write /a/x.new: No space left on device".
core::Result<void> WriteFileSynced(const std::filesystem::path& path, std::string_view data, mode_t mode);

// rename(2) within one file system: "rename /a/x.new /a/x: No such file or directory".
core::Result<void> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// chmod(2) with the exact mode: "chmod /a/x: Operation not permitted".
core::Result<void> ChangeMode(const std::filesystem::path& path, mode_t mode);

}  // namespace quenzo::host
