/*
 * Reads a path's size, modification time and whether it is a regular file, following symbolic
 * links; an absent path is a success without a value, so callers can tell it from a failed look.
 */
#include "host/file_stat.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/format.h"

namespace quenzo::host {

core::Result<std::optional<FileStat>> StatFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR is /a/x/y where /a/x is a plain file: nothing can exist there either.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::optional<FileStat>();
    }
    return core::Fail(core::SystemError(core::Sprintf("stat %s", path.native()), errno));
  }
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.regular = S_ISREG(st.st_mode);
  out.modified = core::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
  return std::optional<FileStat>(out);
}

}  // namespace quenzo::host
