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

// What WriteFileAtomic gives a file that replaces an existing one.
enum class FileAttributes {
  // The replaced file's mode, owner and group (a file an administrator made
  // group-readable stays so); a new file gets the given mode.
  kKeepExisting,
  // Always the given mode and the writer's owner: for secrets such as
  // private keys, which must never inherit a wider mode from a stray file.
  kExactMode,
};

// Writes data to path atomically:
//  1. follows a symbolic link at path to the file it names (a link to a link
//     too, up to 40 of them), so the link stays and its target is replaced;
//     a dangling link's target is created;
//  2. creates missing parent folders of that file with dir_mode (exactly,
//     whatever the umask; existing folders keep their mode);
//  3. writes a temporary file ".NAME.tmpXXXXXX" next to it, gives it the
//     replaced file's mode, owner and group (kKeepExisting, when the file
//     exists) or else mode (exactly, whatever the umask), syncs and closes it;
//  4. renames it over the file and syncs the folder.
// The temporary file is removed on every failure path (a process killed
// mid-write can only leave its temporary file behind, never a broken target;
// RemoveStaleTemporaries clears those). When the target is a mount point itself
// (a file bind-mounted over it: rename answers EBUSY), the data is written
// into that file in place instead, which is not atomic but is the only way;
// the file then keeps its own mode.
// Errors: "mkdir /a/b: Not a directory", "write /a/.b.tmp1x2y3z: No space
// left on device", "rename /a/.b.tmp1x2y3z /a/b: Is a directory",
// "readlink /a/b: Too many levels of symbolic links", ...
core::Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                   mode_t dir_mode = 0755, FileAttributes attributes = FileAttributes::kKeepExisting);

// The file that path names once symbolic links are followed (relative links
// against the link's folder); path itself when it is no link or does not
// exist. A dangling link gives the path it points to.
core::Result<std::filesystem::path> ResolveFileLinks(const std::filesystem::path& path);

// Removes the temporary files that WriteFileAtomic leaves for this file when
// a writer is killed mid-write: regular files named ".NAME.tmpXXXXXX" (six
// letters or digits) in the folder of the file (of its link target, for a
// link). Nothing else is touched; errors are ignored. Returns how many went.
int RemoveStaleTemporaries(const std::filesystem::path& path);

// Creates the folder with exactly `mode` (whatever the umask), and its missing
// parents with parent_mode; a folder that exists is left as it is.
core::Result<void> MakeFolder(const std::filesystem::path& dir, mode_t mode, mode_t parent_mode = 0755);

// Removes a file; one that is already gone is no error.
core::Result<void> RemoveFile(const std::filesystem::path& path);

// The whole content of a file; nullopt when it does not exist (ENOENT).
// Any other failure is an error ("read /a/b: Is a directory").
core::Result<std::optional<std::string>> ReadFile(const std::filesystem::path& path);

// The same into out, replacing what it held: its memory is kept and grown
// as needed, so that a caller reading a large file again and again (a lease
// file at every listing) writes into pages it already has instead of new
// ones. False (out empty) when the file does not exist.
core::Result<bool> ReadFileInto(const std::filesystem::path& path, std::string& out);

// One settings file of a manager. Load reads it; a caller that cannot decode
// what it read calls MarkDamaged; the next Save then first renames the
// damaged file aside to "NAME.bad-YYYYMMDDTHHMMSS" (UTC; ".1", ".2", ... added
// when that name is taken) in the same folder and then writes the new bytes
// atomically. A file that exists but cannot be read at all is marked damaged
// by Load itself. A symbolic link at the path is followed: the file it names
// is read, kept aside and replaced, and the link stays. Opening the store
// removes the temporary files a killed writer left for it
// (RemoveStaleTemporaries). The store logs nothing; DamagedCopy tells the
// caller where the old bytes went. Safe for use from many threads.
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

  // What the file held before Replace wrote it: what PutBack restores.
  struct Previous {
    // The bytes; nullopt when there was no file (or a damaged one, below).
    std::optional<std::string> bytes{};
    // The file was damaged: Replace moved it here, PutBack moves it back.
    std::optional<std::filesystem::path> damaged_copy{};
    bool damaged = false;
    std::optional<std::filesystem::path> earlier_copy{};  // DamagedCopy() before Replace
  };
  // Save for a change that may still be undone: the bytes are written as
  // Save writes them, and what the file held is returned. A failure leaves
  // the file as it was.
  core::Result<Previous> Replace(std::string_view bytes);
  // Puts back what Replace replaced: the previous bytes (a file that did not
  // exist is removed; through a link, its target), or the damaged file moved
  // back from its copy and marked damaged again.
  core::Result<void> PutBack(const Previous& previous);

 private:
  core::Result<void> MoveDamagedAside();
  core::Result<void> PutBackLocked(const Previous& previous);

  const std::filesystem::path path_;
  const mode_t mode_;
  const mode_t dir_mode_;
  mutable std::mutex mu_;
  bool damaged_ = false;
  std::optional<std::filesystem::path> damaged_copy_;
};

}  // namespace quenzo::host
