// The L2TP clients: their manager and its host side.
#include <chrono>
#include <map>
#include <utility>

#include "host/waits.h"
#include "vpn/ppp_client_config.h"
#include "vpn/ppp_client_manager_impl.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_manager.h"

namespace quenzo::vpn {
namespace {

// xl2tpd's answers: "00 OK", "01 No such tunnel 'NAME'", "03 Configuration
// parse error", ...
bool Accepted(std::string_view answer) { return answer.starts_with("00"); }
bool Unknown(std::string_view answer) { return answer.starts_with("01 No such tunnel"); }
std::string_view FirstLine(std::string_view answer) { return core::TrimSpace(answer.substr(0, answer.find('\n'))); }

}  // namespace

template class PPPClientManager<L2TPInstance>;

L2TPManager::L2TPManager(Xl2tpdConf& xl2tpd, PPPServerManager* ppp_server, host::CommandRunner& runner,
                         host::Netlink& netlink, PPPClientOptions options)
    : PPPClientManager("L2TP", "l2tp_instances.json", runner, netlink, std::move(options)),
      xl2tpd_(xl2tpd),
      ppp_server_(ppp_server) {}

std::filesystem::path L2TPManager::OptionsFile(const std::string& name) const {
  return ppp_dir_ / ("options.l2tpd." + name);
}

std::string L2TPManager::Sections(const std::vector<L2TPInstance>& all) const {
  std::string text;
  for (const L2TPInstance& r : all) {
    text += RenderL2TPSection(r, OptionsFile(r.name).native());
  }
  return text;
}

void L2TPManager::PutSections() { xl2tpd_.PutClients(Sections(Snapshot())); }

void L2TPManager::DialAgain() {
  restarted_until_ = std::chrono::steady_clock::now() + options_.control_timeout;
  for (const L2TPInstance& r : Snapshot()) {
    if (!r.disabled) {
      Queue(r.name);
    }
  }
}

core::Result<void> L2TPManager::Prepare(L2TPInstance& r) {
  if (r.name.empty()) {
    return core::Fail(core::Invalid("instance name is required (e.g. l2tp-out1)"));
  }
  if (r.connect_to.empty()) {
    return core::Fail(core::Invalid("server address (connect-to) is required"));
  }
  if (r.profile.empty()) {
    r.profile = kDefaultEncryptionProfile;
  }
  return CheckL2TPClient(r);
}

core::Result<void> L2TPManager::WriteOptions(host::DaemonCommit& commit, const L2TPInstance& r,
                                             const PPPProfileLookup& lookup) {
  // Each options file holds its client's password: private to root.
  return commit.Write(OptionsFile(r.name), RenderL2TPOptions(r, lookup(ProfileInEffect(r.profile))), 0600, 0755,
                      host::FileAttributes::kExactMode);
}

core::Result<void> L2TPManager::WriteFiles(host::DaemonCommit& commit, const std::vector<L2TPInstance>& written,
                                           const std::vector<std::string>& removed,
                                           const std::vector<L2TPInstance>& all) {
  const PPPProfileLookup stored = [this](std::string_view name) -> std::optional<PPPProfile> {
    return ppp_server_ != nullptr ? ppp_server_->GetProfile(name) : std::nullopt;
  };
  for (const L2TPInstance& r : written) {
    if (auto w = WriteOptions(commit, r, stored); !w) {
      return w;
    }
  }
  // The options file holds the client's password: it goes with the client.
  for (const std::string& name : removed) {
    if (auto r = commit.Remove(OptionsFile(name)); !r) {
      return r;
    }
  }
  return xl2tpd_.SetClients(commit, Sections(all));
}

core::Result<void> L2TPManager::RewriteForProfile(host::DaemonCommit& commit, std::string_view profile,
                                                  const PPPProfileLookup& lookup) {
  // pppd reads the options file when a call starts: xl2tpd has nothing to
  // take.
  return RewriteUsing(profile, [&](const L2TPInstance& r) { return WriteOptions(commit, r, lookup); });
}

core::Result<std::string> L2TPManager::Ask(const std::string& command) {
  std::lock_guard pipe(pipe_mu_);
  return host::AskControlPipe(control_pipe_, command, options_.control_timeout);
}

core::Result<ClientChange> L2TPManager::TakeFiles(const std::vector<L2TPInstance>& from,
                                                  const std::vector<L2TPInstance>& to) {
  // Only the clients whose section changes: a LAC that goes is removed, a
  // new or changed one removed and added again (xl2tpd gives no answer to a
  // change of a LAC it has). The other clients' calls go on.
  std::map<std::string, std::string, std::less<>> was;
  for (const L2TPInstance& r : from) {
    was[r.name] = RenderL2TPSection(r, OptionsFile(r.name).native());
  }
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> add;  // name, command
  for (const L2TPInstance& r : to) {
    auto it = was.find(r.name);
    if (it == was.end() || it->second != RenderL2TPSection(r, OptionsFile(r.name).native())) {
      remove.push_back(r.name);
      add.emplace_back(r.name, L2TPAddCommand(r, OptionsFile(r.name).native()));
    }
    if (it != was.end()) {
      was.erase(it);
    }
  }
  for (const auto& [name, section] : was) {
    remove.push_back(name);
  }
  if (remove.empty()) {
    return ClientChange{};
  }
  for (const std::string& name : remove) {
    auto answer = Ask("r " + name);
    if (!answer && answer.error().Is(core::ErrorKind::kUnavailable)) {
      // No xl2tpd reads its pipe: one that starts reads the file. Without
      // a client to add, none is needed.
      if (add.empty()) {
        return ClientChange{};
      }
      // xl2tpd makes its control pipe there.
      if (auto made = host::MakeFolder(control_pipe_.parent_path(), 0755); !made) {
        logging::Printf("[L2TP] Cannot create %s: %v", control_pipe_.parent_path().native(), made.error());
      }
      auto restarted = host::RunRequired(
          runner_, {.program = "systemctl", .args = {"restart", "xl2tpd"}, .timeout = options_.command_timeout},
          "restarting xl2tpd");
      if (!restarted) {
        return core::Fail(restarted.error());
      }
      return ClientChange{.restarted = "xl2tpd"};
    }
    if (!answer) {
      return core::Fail(core::Errorf("xl2tpd did not remove the client %s: %w", name, answer.error()));
    }
    if (!Accepted(*answer) && !Unknown(*answer)) {
      return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "xl2tpd did not remove the client %s: %s", name,
                                     FirstLine(*answer)));
    }
  }
  for (const auto& [name, command] : add) {
    auto answer = Ask(command);
    if (!answer) {
      return core::Fail(core::Errorf("xl2tpd did not take the client %s: %w", name, answer.error()));
    }
    if (!Accepted(*answer)) {
      return core::Fail(
          core::Errorf(core::ErrorKind::kUnavailable, "xl2tpd refused the client %s: %s", name, FirstLine(*answer)));
    }
  }
  return ClientChange{};
}

core::Result<void> L2TPManager::Dial(const std::string& name) {
  auto answer = Ask("c " + name);
  const auto until = restarted_until_.load();
  if (!answer && answer.error().Is(core::ErrorKind::kUnavailable) && std::chrono::steady_clock::now() < until) {
    // xl2tpd was just restarted: it makes its pipe anew and reads it once
    // it has read its file.
    host::WaitForFile(control_pipe_,
                      [&] {
                        answer = Ask("c " + name);
                        return answer || !answer.error().Is(core::ErrorKind::kUnavailable);
                      },
                      until, {}, {.recheck = std::chrono::milliseconds(200)});
  }
  if (!answer) {
    return core::Fail(core::Errorf("failed to dial l2tp %s: %w", name, answer.error()));
  }
  if (!Accepted(*answer)) {
    return core::Fail(core::Errorf("failed to dial l2tp %s: xl2tpd answered %q", name, FirstLine(*answer)));
  }
  return {};
}

void L2TPManager::HangUp(const std::string& name) {
  auto answer = Ask("d " + name);
  // "Session not up" and no xl2tpd at all are hung up already; the pppd of
  // the call is ended below all the same.
  if (!answer && !answer.error().Is(core::ErrorKind::kUnavailable)) {
    logging::Printf("[L2TP] Cannot ask xl2tpd to hang up %s: %v", name, answer.error());
  }
  EndPPPd(name);
}

}  // namespace quenzo::vpn
