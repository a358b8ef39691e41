#include "host/control_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"

namespace quenzo::host {

core::Result<void> WriteControlPipe(const std::filesystem::path& path, std::string_view text) {
  // O_NONBLOCK: no reader gives ENXIO instead of waiting for one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return core::Fail(core::SystemError(core::Sprintf("open %s", path.native()), errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return core::Fail(core::Errorf("%s is not a pipe", path.native()));
  }
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return core::Fail(core::SystemError(core::Sprintf("write %s", path.native()), n < 0 ? err : EIO));
  }
  return {};
}

}  // namespace quenzo::host
