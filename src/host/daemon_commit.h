// How a change that a host daemon must take is committed, for every area
// that feeds one (swanctl, the PPP servers' units, wg-quick, ...): the
// daemon's files are written with what each held remembered, the daemon is
// asked to take them (a check, a load, a restart), and when it refuses every
// file gets its previous content back and the daemon is asked once more, so
// it runs what it ran before the change.
//
//   host::DaemonCommit commit("[IPSec] ");
//   if (auto w = commit.Write(dir / "tunnels.conf", text, 0600); !w) return w;
//   return commit.Take([&] { return host::RunRequired(runner, load_all, "loading the tunnels"); });
//
// It is the apply step of a record store commit (host/record_store.h), which
// puts the settings file back and keeps the live records when the step
// fails; together a refused change leaves memory, the files and the daemon as
// they were, and its error says what the host answered.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/runner.h"
#include "host/settings_file.h"

namespace quenzo::host {

class DaemonCommit {
 public:
  // source prefixes the log lines ("[IPSec] ").
  explicit DaemonCommit(std::string source);
  // A commit that was neither taken nor refused (an early return after a
  // failed write) puts its files back.
  ~DaemonCommit();
  DaemonCommit(const DaemonCommit&) = delete;
  DaemonCommit& operator=(const DaemonCommit&) = delete;

  // Writes content to path atomically (WriteFileAtomic), remembering what the
  // file held. "failed to write /etc/x.conf: ..." on failure, with the files
  // written so far put back.
  core::Result<void> Write(const std::filesystem::path& path, std::string_view content, mode_t mode,
                           mode_t dir_mode = 0755, FileAttributes attributes = FileAttributes::kKeepExisting);
  // Removes path, remembering what it held.
  core::Result<void> Remove(const std::filesystem::path& path);
  // Moves from (a candidate written and checked beside path) over path
  // (RenameFile), remembering what path held. "failed to replace /etc/x.conf:
  // ..." on failure, with from left in place.
  core::Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& path);

  // Has the daemon take the files. On success they stay. On failure every
  // file is put back (the last written first) and restore runs (take again
  // when none is given) so the daemon runs the files it had; a failure of
  // restore is logged, and take's error is returned.
  core::Result<void> Take(const std::function<core::Result<void>()>& take,
                          const std::function<core::Result<void>()>& restore = {});

  // What a writer holds beside the files (the parts it composed a shared
  // file from) goes back with them: undo runs when the files are put back,
  // in turn with them, the last step first.
  void OnPutBack(std::function<void()> undo);

  // The files stay whatever happens next.
  void Keep() { written_.clear(); }
  // Puts every written file back now.
  void PutBack();

 private:
  struct Written {
    std::filesystem::path path;
    std::optional<std::string> previous;  // nullopt: the file did not exist
    std::function<void()> undo;           // set: a step of memory, no file
  };
  core::Result<void> Remember(const std::filesystem::path& path);

  std::string source_;
  std::vector<Written> written_;
};

// The lines of a failed program's output that say why, as one text: blank
// lines and lines starting with one of noise left out; when some lines say
// "fail", "error", "invalid" or "refused", only those; the last max_lines of
// what is left, each cut at 240 bytes. The whole output may be kilobytes of
// start-up chatter (swanctl prints every plugin it could not load).
std::string WhyItFailed(std::string_view output, std::span<const std::string_view> noise = {},
                        std::size_t max_lines = 4);

// Runs a command the change needs: on failure "WHAT failed: LINES (exit
// status N)", LINES from WhyItFailed; kind kUnavailable.
core::Result<void> RunRequired(CommandRunner& runner, const Command& command, std::string_view what,
                               std::span<const std::string_view> noise = {});
// RunRequired's answer for a command already run.
core::Result<void> Required(const Captured& run, std::string_view what, std::span<const std::string_view> noise = {});

}  // namespace quenzo::host
