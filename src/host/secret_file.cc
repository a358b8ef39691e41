/*
 * Writes content to a new, uniquely named file and ties that file's life to one object. Create
 * fills and closes the file before handing it over. Moves then pass the path on, and an empty path
 * marks an object with nothing to unlink.
 */
#include "host/secret_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/format.h"

namespace quenzo::host {

core::Result<SecretFile> SecretFile::Create(const std::filesystem::path& dir, std::string_view prefix,
                                            std::string_view content) {
  std::string name = (dir / (std::string(prefix) + "-XXXXXX")).string();
  // mkstemp makes the file 0600 with O_EXCL: nobody else can have it open.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return core::Fail(core::SystemError(core::Sprintf("mkstemp %s", name), errno));
  }
  // Owning the path from here makes every later error return remove the file.
  SecretFile file{std::filesystem::path(name)};
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SystemError(core::Sprintf("chmod %s", name), err));
  }
  // A short write resumes at done: after 4 of 10 bytes, the next call offers 6.
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A return of 0 sets no errno, hence EIO.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return core::Fail(core::SystemError(core::Sprintf("write %s", name), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return core::Fail(core::SystemError(core::Sprintf("close %s", name), errno));
  }
  return file;
}

// Emptying the source explicitly keeps its destructor from unlinking the file.
SecretFile::SecretFile(SecretFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

SecretFile& SecretFile::operator=(SecretFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SecretFile::~SecretFile() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

}  // namespace quenzo::host
