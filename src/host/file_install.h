// The two steps of installing a generated file that its program checks first:
// the candidate is written next to the target (WriteFileAtomic), checked, and
// then renamed over the target, so readers see the old or the new text whole.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/error.h"

namespace quenzo::host {

// rename(2) within one file system: "rename /a/x.new /a/x: No such file or directory".
core::Result<void> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// chmod(2) with the exact mode: "chmod /a/x: Operation not permitted".
core::Result<void> ChangeMode(const std::filesystem::path& path, mode_t mode);

}  // namespace quenzo::host
