// What the certificate manager's sources share (cert_manager.cc,
// cert_create.cc); nothing else includes this.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::certs::internal {

core::Error MissingFileError(const std::filesystem::path& path);

// A file's text; a missing file is an error like any other.
core::Result<std::string> ReadExisting(const std::filesystem::path& path);

// The name as stored: trimmed, required, and safe as a file name.
core::Result<std::string> CheckName(std::string_view raw);

}  // namespace quenzo::certs::internal
