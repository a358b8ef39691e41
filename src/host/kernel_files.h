// Kernel attribute files (sysfs, procfs): short values read and written in
// place. Settings files go through WriteFileAtomic instead; a kernel
// attribute cannot be replaced by a rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::host {

// Writes the value into the attribute file in one write. O_CREAT lets tests
// point the path into a temporary folder.
core::Result<void> WriteKernelAttribute(const std::filesystem::path& path, std::string_view value);

// The whole content of a small kernel file.
core::Result<std::string> ReadKernelFile(const std::filesystem::path& path);

}  // namespace quenzo::host
