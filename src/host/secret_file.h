// A secret handed to a host program through a file instead of its argument
// list (which any local user can read in /proc): a fresh file of mode 0600,
// made with O_EXCL under a random name, written whole, closed before the
// program runs and removed when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quenzo::host {

class SecretFile {
 public:
  // Makes dir/PREFIX-XXXXXX with the content (no line end is added).
  // Errors: "mkstemp /tmp/wg-psk-XXXXXX: No such file or directory",
  // "write ...: No space left on device" (the file is removed again).
  static core::Result<SecretFile> Create(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view content);

  SecretFile(SecretFile&& other) noexcept;
  SecretFile& operator=(SecretFile&& other) noexcept;
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;
  ~SecretFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SecretFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace quenzo::host
