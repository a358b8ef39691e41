/*
 * Reads and writes small files with plain system calls; an error names the step that failed and
 * the path.
 */
#include "host/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quenzo::host {

core::Result<void> WriteKernelAttribute(const std::filesystem::path& path, std::string_view value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return core::Fail(core::SystemError("open " + path.string(), errno));
  }
  ssize_t n = ::write(fd, value.data(), value.size());
  // Saved first because close may change errno.
  int write_errno = errno;
  ::close(fd);
  if (n < 0) {
    return core::Fail(core::SystemError("write " + path.string(), write_errno));
  }
  // The rest is not sent in a second write, which a kernel attribute would take as a separate
  // value.
  if (static_cast<std::size_t>(n) != value.size()) {
    return core::Fail(core::Errorf("write %s: short write", path.string()));
  }
  return {};
}

core::Result<std::string> ReadKernelFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::Fail(core::SystemError("open " + path.string(), errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int read_errno = errno;
      ::close(fd);
      return core::Fail(core::SystemError("read " + path.string(), read_errno));
    }
    // Only a read of zero bytes ends the loop; the file's size is not asked, since procfs files
    // commonly report 0.
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quenzo::host
