/*
 * Wraps the system calls that put a file in place, each failure becoming an error that names the
 * operation and the path. A caller finishes WriteFileSynced on a candidate before RenameFile moves
 * it over the target; in the other order a crash could leave the target without its whole text.
 */
#include "host/file_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"

namespace quenzo::host {

core::Result<void> WriteFileSynced(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto fail = [&](std::string_view op) {
    return core::Fail(core::SystemError(core::Sprintf("%s %s", op, path.native()), errno));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return fail("open");
  }
  auto close_fd = [fd] { ::close(fd); };
  if (::fchmod(fd, mode) != 0) {  // the mode of open is subject to the umask, and an old file keeps its own
    // fail reads errno, so it runs before close_fd, which may overwrite it.
    auto e = fail("chmod");
    close_fd();
    return e;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      auto e = fail("write");
      close_fd();
      return e;
    }
    // write may take only a part: 4,096 of 10,000 bytes leaves 5,904 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    auto e = fail("sync");
    close_fd();
    return e;
  }
  // Not closed again on failure: Linux has already released the descriptor, and its number may by
  // then belong to another thread's file.
  if (::close(fd) != 0) {
    return fail("close");
  }
  return {};
}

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
