// The settings-file store: the one way the daemon writes its settings files
// and the host files it generates.
//
// Every write is atomic: the data goes to a temporary file in the same
// folder, which is synced and renamed over the target, so a crash or a power
// loss leaves either the old file or the new one, never a part. A settings
// file that exists but cannot be read or decoded is never lost: it is kept
// aside before the next write replaces it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::host {

// Writes data to path atomically:
//  1. creates missing parent folders with dir_mode (exactly, whatever the
//     umask; existing folders keep their mode);
//  2. writes a temporary file ".NAME.tmpXXXXXX" in the target's folder,
//     sets its mode to mode (exactly, whatever the umask), syncs and closes it;
//  3. renames it over the target and syncs the folder.
// The temporary file is removed on every failure path (a process killed
// mid-write can only leave its temporary file behind, never a broken target).
// A symbolic link at the target is replaced, not followed. When the target is a mount point itself
// (a file bind-mounted over it: rename answers EBUSY), the data is written
// into that file in place instead, which is not atomic but is the only way;
// the file then keeps its own mode.
// Errors: "mkdir /a/b: Not a directory", "write /a/.b.tmp1x2y3z: No space
// left on device", "rename /a/.b.tmp1x2y3z /a/b: Is a directory", ...
core::Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                   mode_t dir_mode = 0755);

// Creates the folder with exactly `mode` (whatever the umask), and its missing
// parents with parent_mode; a folder that exists is left as it is.
core::Result<void> MakeFolder(const std::filesystem::path& dir, mode_t mode, mode_t parent_mode = 0755);

// Removes a file; one that is already gone is no error.
core::Result<void> RemoveFile(const std::filesystem::path& path);

// The whole content of a file; nullopt when it does not exist (ENOENT).
// Any other failure is an error ("read /a/b: Is a directory").
core::Result<std::optional<std::string>> ReadFile(const std::filesystem::path& path);

// One settings file of a manager. Load reads it; a caller that cannot decode
// what it read calls MarkDamaged; the next Save then first renames the
// damaged file aside to "NAME.bad-YYYYMMDDTHHMMSS" (UTC; ".1", ".2", ... added
// when that name is taken) in the same folder and then writes the new bytes
// atomically. A file that exists but cannot be read at all is marked damaged
// by Load itself. The store logs nothing; DamagedCopy tells the caller where
// the old bytes went. Safe for use from many threads.
class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path, mode_t mode = 0644, mode_t dir_mode = 0755);

  const std::filesystem::path& path() const { return path_; }
  mode_t mode() const { return mode_; }

  // The file's bytes, or nullopt when it does not exist. An error (with the
  // file marked damaged) when it exists but cannot be read.
  core::Result<std::optional<std::string>> Load();

  // Records that the file on disk could not be decoded.
  void MarkDamaged();
  // True from MarkDamaged (or a failed Load) until the next Save moved the
  // file aside.
  bool damaged() const;

  // Writes bytes atomically (WriteFileAtomic with the file's modes), after
  // moving a damaged file aside. When moving it aside fails, nothing is
  // written and the error is returned ("rename /a/b /a/b.bad-...: ...").
  core::Result<void> Save(std::string_view bytes);

  // Where the last damaged file was moved to, if one was.
  std::optional<std::filesystem::path> DamagedCopy() const;

 private:
  core::Result<void> MoveDamagedAside();

  const std::filesystem::path path_;
  const mode_t mode_;
  const mode_t dir_mode_;
  mutable std::mutex mu_;
  bool damaged_ = false;
  std::optional<std::filesystem::path> damaged_copy_;
};

}  // namespace quenzo::host
