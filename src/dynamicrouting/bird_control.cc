#include "dynamicrouting/bird_control.h"

#include <utility>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/file_install.h"
#include "host/settings_file.h"
#include "host/unix_socket.h"
#include "logging/log_store.h"

namespace quenzo::dynamicrouting {

namespace {

constexpr mode_t kFolderMode = 0775;
constexpr mode_t kFileMode = 0640;  // the daemon reads it through its group
constexpr const char* kOwner = "root:bird";

}  // namespace

BirdControl::BirdControl(host::CommandRunner& runner, std::filesystem::path dir, std::filesystem::path socket,
                         std::chrono::milliseconds timeout)
    : runner_(runner),
      dir_(std::move(dir)),
      target_(dir_ / "bird.conf"),
      candidate_(dir_ / "bird.conf.new"),
      socket_(std::move(socket)),
      timeout_(timeout) {}

host::Command BirdControl::Command(std::string program, std::vector<std::string> args) const {
  return host::Command{.program = std::move(program), .args = std::move(args), .timeout = timeout_};
}

host::Captured BirdControl::Run(std::string program, std::vector<std::string> args) {
  return host::Capture(runner_, Command(std::move(program), std::move(args)));
}

core::Result<void> BirdControl::Install(std::string_view text) {
  if (auto checked = Check(text); !checked) {
    return checked;
  }
  return Load();
}

void BirdControl::Discard() {
  if (auto r = host::RemoveFile(candidate_); !r) {
    // A candidate left behind is replaced by the next one.
    logging::Printf("[DynamicRouting] Cannot remove %s: %v", candidate_.native(), r.error());
  }
}

core::Result<void> BirdControl::Check(std::string_view text) {
  const bool have_dir = host::MakeFolder(dir_, kFolderMode).has_value();
  if (have_dir) {
    if (auto r = host::ChangeMode(dir_, kFolderMode); !r) {
      // BIRD may then be unable to read its folder: its own check says so.
      logging::Printf("[DynamicRouting] Cannot set the mode of %s: %v", dir_.native(), r.error());
    }
  }
  if (auto w = host::WriteFileSynced(candidate_, text, kFileMode); !w) {
    return core::Fail(core::Errorf("failed to write %s: %w", candidate_.native(), w.error()));
  }
  // One chown for the folder and the candidate; the rename below carries
  // the candidate's owner and mode over to bird.conf.
  std::vector<std::string> chown_args{kOwner};
  if (have_dir) {
    chown_args.push_back(dir_.native());
  }
  chown_args.push_back(candidate_.native());
  Run("chown", std::move(chown_args));
  host::Captured check = Run("bird", {"-p", "-c", candidate_.native()});
  if (!check.ok()) {
    if (auto r = host::RemoveFile(candidate_); !r) {
      // A candidate left behind is replaced by the next one.
      logging::Printf("[DynamicRouting] Cannot remove %s: %v", candidate_.native(), r.error());
    }
    // What the daemon's parser refuses is the file made of the records:
    // the change that made it is refused, not failed.
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "bird syntax check failed: %s: %w",
                                   core::TrimSpace(check.output), *check.error));
  }
  return {};
}

core::Result<void> BirdControl::Load() {
  host::DaemonCommit commit("[DynamicRouting] ");
  if (auto r = commit.Rename(candidate_, target_); !r) {
    return r;
  }
  const bool running = host::UnixSocketListens(socket_);
  // The client's greeting and the file it reads say nothing of why.
  static constexpr std::string_view kNoise[] = {"BIRD ", "Reading configuration from"};
  auto configure = [&] {
    return host::RunRequired(runner_, Command("birdc", {"configure"}), "birdc configure", kNoise);
  };
  return commit.Take(
      [&]() -> core::Result<void> {
        // A daemon that starts reads the file just put in place: asking it
        // to read the file again would only cost another client run. One
        // whose start fails is asked all the same: its answer decides.
        if (!running && Run("systemctl", {"start", "bird"}).ok()) {
          return {};
        }
        return configure();
      },
      [&]() -> core::Result<void> {
        // A daemon that ran reads the file put back; one that did not is
        // not started for it.
        return running ? configure() : core::Result<void>{};
      });
}

host::Captured BirdControl::Exec(std::string_view command) { return Run("birdc", {std::string(command)}); }

core::Result<void> BirdControl::Stream(std::string_view command, const host::LineSink& sink, std::stop_token stop) {
  auto result =
      host::RunLines(runner_, host::Command{.program = "birdc", .args = {std::string(command)}, .timeout = timeout_},
                     sink, std::move(stop));
  if (!result) {
    return core::Fail(result.error());
  }
  if (!result->ok()) {
    return core::Fail(core::Error(host::ExitText(*result)));
  }
  return {};
}

}  // namespace quenzo::dynamicrouting
