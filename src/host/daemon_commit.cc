/*
 * Changes a daemon's files as one step that can be undone, and words the error when a command
 * fails. Write, Remove and Rename each record what a path held before touching it; Take then asks
 * the daemon, and either forgets the records or replays them backwards and asks again. All of this
 * turns on one list, written_: while it holds entries, the destructor still undoes them.
 * RunRequired and Required turn a failed command into an error with a short reason, fit to be
 * returned from a take step.
 */
#include "host/daemon_commit.h"

#include <algorithm>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "host/file_install.h"
#include "logging/log_store.h"

namespace quenzo::host {

namespace {

constexpr std::size_t kLineLimit = 240;

bool SaysWhy(std::string_view line) {
  for (std::string_view word : {"fail", "error", "invalid", "refused"}) {
    if (core::ContainsFoldASCII(line, word)) {
      return true;
    }
  }
  return false;
}

}  // namespace

DaemonCommit::DaemonCommit(std::string source) : source_(std::move(source)) {}

DaemonCommit::~DaemonCommit() { PutBack(); }

// Runs before the path is touched, so even a write that fails midway has its old content on
// record. If that content can't be read, the whole commit is undone, as this path could not be put
// back later.
core::Result<void> DaemonCommit::Remember(const std::filesystem::path& path) {
  auto previous = ReadFile(path);
  if (!previous) {
    PutBack();
    return core::Fail(core::Errorf("failed to write %s: %w", path.native(), previous.error()));
  }
  written_.push_back(Written{path, std::move(*previous), {}});
  return {};
}

core::Result<void> DaemonCommit::Write(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                       mode_t dir_mode, FileAttributes attributes) {
  if (auto r = Remember(path); !r) {
    return r;
  }
  if (auto w = WriteFileAtomic(path, content, mode, dir_mode, attributes); !w) {
    PutBack();
    return core::Fail(core::Errorf("failed to write %s: %w", path.native(), w.error()));
  }
  return {};
}

core::Result<void> DaemonCommit::Remove(const std::filesystem::path& path) {
  if (auto r = Remember(path); !r) {
    return r;
  }
  if (auto removed = RemoveFile(path); !removed) {
    PutBack();
    return core::Fail(core::Errorf("failed to remove %s: %w", path.native(), removed.error()));
  }
  return {};
}

core::Result<void> DaemonCommit::Rename(const std::filesystem::path& from, const std::filesystem::path& path) {
  if (auto r = Remember(path); !r) {
    return r;
  }
  if (auto renamed = RenameFile(from, path); !renamed) {
    PutBack();
    return core::Fail(core::Errorf("failed to replace %s: %w", path.native(), renamed.error()));
  }
  return {};
}

void DaemonCommit::OnPutBack(std::function<void()> undo) {
  written_.push_back(Written{{}, std::nullopt, std::move(undo)});
}

void DaemonCommit::PutBack() {
  // The last written first: a path written twice ends with its first
  // remembered content, the one from before the change.
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
    // A step added by OnPutBack has no path and no previous content, so without this test it would
    // be taken for a file to remove.
    if (it->undo) {
      it->undo();
      continue;
    }
    // The previous content goes back with the mode the file has now, which
    // WriteFileAtomic kept from the file it replaced.
    auto r = it->previous ? WriteFileAtomic(it->path, *it->previous, 0600) : RemoveFile(it->path);
    // Logged and not returned, so the remaining files still go back.
    if (!r) {
      logging::Printf("%sCannot put back %s after a refused change: %v", source_, it->path.native(), r.error());
    }
  }
  // With the list empty, a later call, such as the destructor's, does nothing.
  written_.clear();
}

core::Result<void> DaemonCommit::Take(const std::function<core::Result<void>()>& take,
                                      const std::function<core::Result<void>()>& restore) {
  core::Result<void> taken = take();
  if (taken) {
    Keep();
    return taken;
  }
  // Read first, since PutBack empties the list. With no records and no restore, nothing was put
  // back, and asking again would only repeat the refused request.
  const bool had_files = !written_.empty();
  PutBack();
  if (had_files || restore) {
    if (auto again = restore ? restore() : take(); !again) {
      logging::Printf("%sTaking the previous files again failed too: %v", source_, again.error());
    }
  }
  return taken;
}

std::string WhyItFailed(std::string_view output, std::span<const std::string_view> noise, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // For "a\n" the loop finds the line "a", then an empty one at start 2, which is dropped; start 3
  // ends it.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    const std::string_view line = core::TrimSpace(output.substr(start, end - start));
    const bool is_noise =
        std::any_of(noise.begin(), noise.end(), [&](std::string_view n) { return line.starts_with(n); });
    if (!line.empty() && !is_noise) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  // Filters only when some line matches; otherwise every line would go and the reason would be
  // empty.
  if (std::any_of(lines.begin(), lines.end(), SaysWhy)) {
    std::erase_if(lines, [](std::string_view l) { return !SaysWhy(l); });
  }
  if (lines.size() > max_lines) {
    // With six lines left and max_lines 4, the first two go.
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  }
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) {
      out += '\n';
    }
    out += line.substr(0, kLineLimit);
  }
  return out;
}

core::Result<void> RunRequired(CommandRunner& runner, const Command& command, std::string_view what,
                               std::span<const std::string_view> noise) {
  return Required(Capture(runner, command), what, noise);
}

core::Result<void> Required(const Captured& run, std::string_view what, std::span<const std::string_view> noise) {
  if (run.ok()) {
    return {};
  }
  // Empty when the program printed nothing or only noise; the run's own error then stands alone.
  const std::string why = WhyItFailed(run.output, noise);
  if (why.empty()) {
    return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "%s failed: %w", what, *run.error));
  }
  return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "%s failed: %s (%w)", what, why, *run.error));
}

}  // namespace quenzo::host
