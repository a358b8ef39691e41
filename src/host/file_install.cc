#include "host/file_install.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/format.h"

namespace quenzo::host {

core::Result<void> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return core::Fail(core::SystemError(core::Sprintf("rename %s %s", from.native(), to.native()), errno));
  }
  return {};
}

core::Result<void> ChangeMode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return core::Fail(core::SystemError(core::Sprintf("chmod %s", path.native()), errno));
  }
  return {};
}

}  // namespace quenzo::host
