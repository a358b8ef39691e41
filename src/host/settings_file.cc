#include "host/settings_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

namespace quenzo::host {

namespace {

namespace fs = std::filesystem;

core::Error Sys(std::string_view op, const fs::path& path, int err) {
  return core::SystemError(core::Sprintf("%s %s", op, path.native()), err);
}

core::Error Sys2(std::string_view op, const fs::path& from, const fs::path& to, int err) {
  return core::SystemError(core::Sprintf("%s %s %s", op, from.native(), to.native()), err);
}

// mkdir -p with an exact mode for the folders it makes.
core::Result<void> MakeFolders(const fs::path& dir, mode_t dir_mode) {
  if (dir.empty()) {
    return {};
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return core::Fail(Sys("mkdir", dir, ENOTDIR));
    }
    return {};
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    return core::Fail(Sys("stat", dir, errno));
  }
  // ENOTDIR: some ancestor is not a folder; the walk up names it.
  fs::path parent = dir.parent_path();
  if (parent != dir) {
    if (auto r = MakeFolders(parent, dir_mode); !r) {
      return r;
    }
  }
  if (::mkdir(dir.c_str(), dir_mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};  // made by someone else meanwhile
    }
    return core::Fail(Sys("mkdir", dir, err));
  }
  if (::chmod(dir.c_str(), dir_mode) != 0) {  // mkdir's mode is subject to the umask
    return core::Fail(Sys("chmod", dir, errno));
  }
  return {};
}

core::Result<void> WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return core::Fail(Sys("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // Some file systems cannot sync a folder (EINVAL); the rename is done
    // either way, so this is best effort.
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes data into an existing file in place (a mount point that cannot be
// renamed over).
core::Result<void> WriteInPlace(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return core::Fail(Sys("open", path, errno));
  }
  auto written = WriteAll(fd, data, path);
  if (written && ::fsync(fd) != 0 && errno != EINVAL) {
    written = core::Fail(Sys("sync", path, errno));
  }
  if (::close(fd) != 0 && written && errno != EINTR) {
    written = core::Fail(Sys("close", path, errno));
  }
  return written;
}

std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return std::string(buf, n);
}

}  // namespace

core::Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode, mode_t dir_mode) {
  fs::path dir = path.parent_path();
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "write %s: not a file name", path.native()));
  }
  if (auto r = MakeFolders(dir, dir_mode); !r) {
    return r;
  }

  fs::path tmp_template = dir / ("." + name + ".tmpXXXXXX");
  std::string tmp_name = tmp_template.native();
  int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
  if (fd < 0) {
    return core::Fail(Sys("open", tmp_template, errno));
  }
  const fs::path tmp(tmp_name);
  auto fail = [&tmp](core::Error e) -> core::Result<void> {
    ::unlink(tmp.c_str());
    return core::Fail(std::move(e));
  };

  auto written = WriteAll(fd, data, tmp);
  if (!written) {
    ::close(fd);
    return fail(written.error());
  }
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Sys("chmod", tmp, err));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Sys("sync", tmp, err));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return fail(Sys("close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (err == EBUSY) {
      // The target is a mount point (a file bind-mounted over it).
      ::unlink(tmp.c_str());
      return WriteInPlace(path, data);
    }
    return fail(Sys2("rename", tmp, path, err));
  }
  SyncFolder(dir);
  return {};
}

core::Result<void> MakeFolder(const fs::path& dir, mode_t mode, mode_t parent_mode) {
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MakeFolders(dir.parent_path(), parent_mode); !r) {
      return r;
    }
  }
  return MakeFolders(dir, mode);
}

core::Result<void> RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(Sys("remove", path, errno));
  }
  return {};
}

core::Result<std::optional<std::string>> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return core::Fail(Sys("open", path, errno));
  }
  std::string data;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    int err = errno;
    ::close(fd);
    return core::Fail(Sys("read", path, err));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

SettingsFile::SettingsFile(fs::path path, mode_t mode, mode_t dir_mode)
    : path_(std::move(path)), mode_(mode), dir_mode_(dir_mode) {}

core::Result<std::optional<std::string>> SettingsFile::Load() {
  std::lock_guard lock(mu_);
  auto data = ReadFile(path_);
  if (!data) {
    damaged_ = true;
  }
  return data;
}

void SettingsFile::MarkDamaged() {
  std::lock_guard lock(mu_);
  damaged_ = true;
}

bool SettingsFile::damaged() const {
  std::lock_guard lock(mu_);
  return damaged_;
}

std::optional<fs::path> SettingsFile::DamagedCopy() const {
  std::lock_guard lock(mu_);
  return damaged_copy_;
}

core::Result<void> SettingsFile::Save(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (damaged_) {
    if (auto r = MoveDamagedAside(); !r) {
      return r;
    }
  }
  return WriteFileAtomic(path_, bytes, mode_, dir_mode_);
}

core::Result<void> SettingsFile::MoveDamagedAside() {
  const std::string base = path_.native() + ".bad-" + UtcStamp();
  for (int n = 0; n < 1000; ++n) {
    fs::path target = n == 0 ? fs::path(base) : fs::path(core::Sprintf("%s.%d", base, n));
    // RENAME_NOREPLACE: an older copy of the same second is never replaced.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      damaged_ = false;
      damaged_copy_ = target;
      return {};
    }
    int err = errno;
    if (err == EEXIST) {
      continue;
    }
    if (err == EINVAL) {
      // A file system without RENAME_NOREPLACE: check, then rename.
      struct stat st{};
      if (::lstat(target.c_str(), &st) == 0) {
        continue;
      }
      if (::rename(path_.c_str(), target.c_str()) == 0) {
        damaged_ = false;
        damaged_copy_ = target;
        return {};
      }
      err = errno;
    }
    if (err == ENOENT) {
      damaged_ = false;  // the damaged file is gone already: nothing to keep
      return {};
    }
    return core::Fail(Sys2("rename", path_, target, err));
  }
  return core::Fail(Sys2("rename", path_, fs::path(base), EEXIST));
}

}  // namespace quenzo::host
