// A folder that refuses writes, to see a manager's save fail: as root, whom
// permission bits do not stop, a read-only bind mount in a mount namespace
// that only the calling thread enters; as any other user, the folder's
// write permission taken away.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace quenzo::testutil {

namespace fs = std::filesystem;

// Makes the folder read-only for the calling thread. As root, whom permission
// bits do not stop, the folder is bind-mounted read-only in a mount namespace
// of its own, which only the calling thread enters (the writes under test run
// on it); as any other user its write permission is removed. False when
// neither works.
inline bool MakeFolderReadOnly(const fs::path& dir) {
  if (::geteuid() != 0) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace, ec);
    return !ec;
  }
  static bool in_namespace = false;
  if (!in_namespace) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    in_namespace = true;
  }
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  return ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Undoes MakeFolderReadOnly.
inline void MakeFolderWritable(const fs::path& dir) {
  if (::geteuid() != 0) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return;
  }
  ::umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace quenzo::testutil
