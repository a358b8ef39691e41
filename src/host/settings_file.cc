#include "host/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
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
  struct stat st {};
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

core::Result<fs::path> ResolveFileLinks(const fs::path& path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return current;  // nothing there (yet): the file to create
      }
      return core::Fail(Sys("stat", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      return current;
    }
    if (followed == kMaxLinks) {
      return core::Fail(Sys("readlink", path, ELOOP));
    }
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return core::Fail(Sys("readlink", current, errno));
    }
    fs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    // Not normalised: ".." after a linked folder is the kernel's to resolve.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
}

namespace {

// ".NAME.tmpXXXXXX" as mkostemp fills it in: six letters or digits.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  const std::size_t prefix = 1 + name.size() + 4;
  if (entry.size() != prefix + 6 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry.substr(1 + name.size(), 4) != ".tmp") {
    return false;
  }
  for (char c : entry.substr(prefix)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      return false;
    }
  }
  return true;
}

}  // namespace

int RemoveStaleTemporaries(const fs::path& path) {
  auto resolved = ResolveFileLinks(path);
  if (!resolved) {
    return 0;
  }
  const fs::path dir = resolved->parent_path();
  const std::string name = resolved->filename().native();
  if (name.empty()) {
    return 0;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) {
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!IsTemporaryOf(e->d_name, name)) {
      continue;
    }
    // Only regular files: a folder or a link of that name is not ours.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

core::Result<void> WriteFileAtomic(const fs::path& link_path, std::string_view data, mode_t mode, mode_t dir_mode,
                                   FileAttributes attributes) {
  if (std::string leaf = link_path.filename().native(); leaf.empty() || leaf == "." || leaf == "..") {
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "write %s: not a file name", link_path.native()));
  }
  // A link is written through: its target is the file replaced.
  auto resolved = ResolveFileLinks(link_path);
  if (!resolved) {
    return core::Fail(resolved.error());
  }
  const fs::path& path = *resolved;
  fs::path dir = path.parent_path();
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "write %s: not a file name", path.native()));
  }
  if (auto r = MakeFolders(dir, dir_mode); !r) {
    return r;
  }

  // What the replaced file had, kept for its successor.
  std::optional<struct stat> existing;
  if (attributes == FileAttributes::kKeepExisting) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      existing = st;
    }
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
  // Owner before mode: a change of owner may clear the set-id bits.
  if (existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
      ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Sys("chown", tmp, err));
  }
  if (::fchmod(fd, existing ? existing->st_mode & 07777 : mode) != 0) {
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
  std::string data;
  auto found = ReadFileInto(path, data);
  if (!found) {
    return core::Fail(found.error());
  }
  if (!*found) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(data));
}

core::Result<bool> ReadFileInto(const fs::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return false;
    }
    return core::Fail(Sys("open", path, errno));
  }
  // Read straight into out: room for the whole file and one byte more, so
  // that the read that finds its end needs no more memory; a file of no
  // known size (/proc, a pipe) is read in pieces of 64 KiB, which files
  // that make their text at the first read take whole.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  } else {
    out.reserve(64 * 1024);
  }
  int err = 0;
  while (true) {
    const std::size_t have = out.size();
    const std::size_t room = out.capacity() > have ? out.capacity() - have : std::max<std::size_t>(have, 64 * 1024);
    ssize_t n = 0;
    out.resize_and_overwrite(have + room, [&](char* p, std::size_t) {
      n = ::read(fd, p + have, room);
      err = n < 0 ? errno : 0;
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n > 0 || (n < 0 && err == EINTR)) {
      err = 0;
      continue;
    }
    break;
  }
  ::close(fd);
  if (err != 0) {
    out.clear();
    return core::Fail(Sys("read", path, err));
  }
  return true;
}

SettingsFile::SettingsFile(fs::path path, mode_t mode, mode_t dir_mode)
    : path_(std::move(path)), mode_(mode), dir_mode_(dir_mode) {
  RemoveStaleTemporaries(path_);
}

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

core::Result<SettingsFile::Previous> SettingsFile::Replace(std::string_view bytes) {
  std::lock_guard lock(mu_);
  Previous previous{.damaged = damaged_, .earlier_copy = damaged_copy_};
  if (damaged_) {
    damaged_copy_.reset();
    if (auto r = MoveDamagedAside(); !r) {
      damaged_copy_ = previous.earlier_copy;
      return core::Fail(std::move(r).error());
    }
    previous.damaged_copy = damaged_copy_;
    if (!damaged_copy_) {
      damaged_copy_ = previous.earlier_copy;  // the damaged file was gone: nothing moved
    }
  } else {
    auto old = ReadFile(path_);
    if (!old) {
      return core::Fail(std::move(old).error());
    }
    previous.bytes = std::move(*old);
  }
  if (auto w = WriteFileAtomic(path_, bytes, mode_, dir_mode_); !w) {
    if (previous.damaged) {
      (void)PutBackLocked(previous);  // best effort: the copy stays aside otherwise
    }
    return core::Fail(std::move(w).error());
  }
  return previous;
}

core::Result<void> SettingsFile::PutBack(const Previous& previous) {
  std::lock_guard lock(mu_);
  return PutBackLocked(previous);
}

core::Result<void> SettingsFile::PutBackLocked(const Previous& previous) {
  auto resolved = ResolveFileLinks(path_);
  if (!resolved) {
    return core::Fail(resolved.error());
  }
  if (previous.damaged) {
    if (previous.damaged_copy) {
      if (::rename(previous.damaged_copy->c_str(), resolved->c_str()) != 0) {
        return core::Fail(Sys2("rename", *previous.damaged_copy, *resolved, errno));
      }
    } else if (auto r = RemoveFile(*resolved); !r) {
      return r;  // the damaged file had gone already
    }
    damaged_ = true;
    damaged_copy_ = previous.earlier_copy;
    return {};
  }
  if (previous.bytes) {
    return WriteFileAtomic(path_, *previous.bytes, mode_, dir_mode_);
  }
  return RemoveFile(*resolved);
}

core::Result<void> SettingsFile::MoveDamagedAside() {
  // Through a link, the damaged file is its target; the link stays.
  auto resolved = ResolveFileLinks(path_);
  if (!resolved) {
    return core::Fail(resolved.error());
  }
  const fs::path& damaged = *resolved;
  const std::string base = damaged.native() + ".bad-" + UtcStamp();
  for (int n = 0; n < 1000; ++n) {
    fs::path target = n == 0 ? fs::path(base) : fs::path(core::Sprintf("%s.%d", base, n));
    // RENAME_NOREPLACE: an older copy of the same second is never replaced.
    if (::renameat2(AT_FDCWD, damaged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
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
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) {
        continue;
      }
      if (::rename(damaged.c_str(), target.c_str()) == 0) {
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
    return core::Fail(Sys2("rename", damaged, target, err));
  }
  return core::Fail(Sys2("rename", damaged, fs::path(base), EEXIST));
}

}  // namespace quenzo::host
